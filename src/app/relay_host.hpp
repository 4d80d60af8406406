// The relay host this build dials when neither MORVEK_RELAY nor the page
// names one: the CMake cache variable MORVEK_RELAY_HOST.
#pragma once

#include <string_view>

namespace morvek::app {

// Defined alone in relay_host.cpp (its own library, morvek_relay_host), so
// that an executable can be linked with another build-time relay by
// defining it in one of its own sources.
std::string_view builtinRelayHost();

}  // namespace morvek::app
