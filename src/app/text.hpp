// Small text helpers of the application core.
#pragma once

#include <string_view>

namespace morvek::app {

// `s` without leading and trailing Unicode white space. Invalid UTF-8 bytes
// are not white space.
std::string_view trimSpace(std::string_view s);

}  // namespace morvek::app
