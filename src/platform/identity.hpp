// The system's cryptographic random source and the computer's host name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace morvek::platform {

// Fills `buf` from the system's cryptographic random source. False when the
// source failed; `buf` then holds nothing to rely on.
bool randomBytes(void* buf, std::size_t len);

// The computer's host name as the system reports it (UTF-8), or nothing.
std::optional<std::string> hostName();

}  // namespace morvek::platform
