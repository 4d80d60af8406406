// Which account of this computer a loopback TCP connection comes from: the
// owner of the caller's socket, as the system's table of TCP connections
// tells it (Linux: the socket's owner; Windows: the user of the process that
// holds it).
#pragma once

#include <array>
#include <cstdint>

namespace morvek::platform {

// One end of a TCP connection over IPv4: the address's four bytes in order
// and the port.
struct tcpEnd {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
};

enum class peerAccount {
  same,   // this process's own account
  // Another account, or nobody: a caller's socket that no process holds any
  // more (nobody could read an answer), or a process this one may not look
  // into.
  other,
  unknown,  // the system does not tell
};

// The account behind the other end of an accepted loopback connection:
// `local` is this end (the listener's address and port), `remote` the
// caller's end. Blocks briefly for the look-up; any thread.
peerAccount peerAccountOf(const tcpEnd& local, const tcpEnd& remote);

}  // namespace morvek::platform
