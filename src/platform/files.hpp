// Whole-file reads and crash-safe replacement of small files in the
// application folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvek::platform {

// Reads the whole of `path` into `out`. Only a regular file of at most
// `maxBytes` bytes is read; anything else (missing, a folder, a device, a
// pipe, a larger file, a read error) gives the reason as text.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes,
                                         std::string& out);

// Writes `data` to `tmpPath`, made anew with owner-only permission, forces it
// to the disk and renames it onto `path`, replacing the old file. At every
// moment `path` holds either its old or its new complete content. Returns the
// reason on failure; a partly written `tmpPath` may be left behind.
std::optional<std::string> replaceFile(const std::string& tmpPath, const std::string& path,
                                       std::string_view data);

}  // namespace morvek::platform
