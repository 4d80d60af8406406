// Another build-time relay host for ui_page_server_other_relay: defined
// here, the program never takes the one of morvek_relay_host.
#include "app/relay_host.hpp"

namespace morvek::app {

std::string_view builtinRelayHost() { return "127.0.0.2"; }

}  // namespace morvek::app
