// The informational arguments: `--help`/`-h` and `--version`/`-V`. They
// print and end the process before anything else starts (no window, no
// settings, no relay), so they work without a display.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace morvek {

// "Morvek Remote <version>".
std::string versionText();

// The usage text in Indonesian, naming `program` as the command.
std::string usageText(std::string_view program);

// The command's name as the usage text shows it: the last part of the path
// the program was started by (`argv[0]`), or "morvek" without one.
std::string_view programName(std::string_view argv0);

// The text to print for a first argument that asks for information, or
// nothing when `arg` is any other argument (which keeps its usual meaning).
std::optional<std::string> infoFor(std::string_view arg, std::string_view program);

}  // namespace morvek
