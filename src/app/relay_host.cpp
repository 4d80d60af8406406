#include "app/relay_host.hpp"

#ifndef MORVEK_RELAY_HOST
#define MORVEK_RELAY_HOST "127.0.0.1"
#endif

namespace morvek::app {

std::string_view builtinRelayHost() { return MORVEK_RELAY_HOST; }

}  // namespace morvek::app
