// Windows' table of TCP connections with their processes, as
// peer_account_win.cpp reads it.
#pragma once

#include "platform/peer_account.hpp"

namespace morvek::platform {

// The account behind the caller's end of an accepted loopback connection as
// the table tells it: the user of the process that holds that end (its
// token's user against this process's), asked every time, under Wine too
// (where peerAccountOf does not ask).
peerAccount peerAccountInTable(const tcpEnd& local, const tcpEnd& remote);

}  // namespace morvek::platform
