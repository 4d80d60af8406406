// The floor of the idle scale: a minimal server that speaks just enough of
// the relay's framing for idle hosts ("reg" answered "ok", "ping" answered
// "pong"), on one thread with no strands, locks or bookkeeping. Run as a
// process of its own (`morvek_relay_bench --echo-server PORT`), measured with
// the same client as the relay.
#pragma once

namespace morvek::bench {

// Serves on 127.0.0.1:port until killed; prints "berjalan di port PORT" once
// listening, like the relay. Returns non-zero when it cannot listen.
int runEchoServer(unsigned short port);

}  // namespace morvek::bench
