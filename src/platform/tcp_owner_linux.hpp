// Linux's two views of its TCP sockets, as peer_account_posix.cpp reads
// them: the kernel's socket diagnostics over netlink (an exact look-up of one
// connection) and the text tables /proc/net/tcp and /proc/net/tcp6 (the
// whole table, for kernels without the diagnostics).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/peer_account.hpp"

namespace morvek::platform::tcpowner {

// The socket whose own end is `from` and whose partner is `to`.
struct owner {
  std::uint32_t uid = 0;
  bool held = false;  // an open socket of some process holds it (not orphaned, not TIME_WAIT)
};

enum class lookup {
  found,
  absent,  // no such connection in the table
  failed,  // the table could not be read
};

struct result {
  lookup how = lookup::failed;
  owner who;
};

// An exact look-up through the socket diagnostics (IPv4, and IPv6 sockets
// connected to IPv4-mapped addresses). "absent" also when the kernel has no
// diagnostics for TCP: tell the two apart by looking up a connection known
// to exist.
result byDiagnostics(const tcpEnd& from, const tcpEnd& to);

// The entry for `from` to `to` in the text of /proc/net/tcp (IPv4 entries)
// or /proc/net/tcp6 (IPv4-mapped entries): local_address is `from`,
// rem_address is `to`. An open socket's entry is preferred to a closed one's
// (TIME_WAIT) of the same ends.
result inTable(std::string_view table, const tcpEnd& from, const tcpEnd& to);

// Both tables read from /proc; "failed" when neither can be read.
result inProcTables(const tcpEnd& from, const tcpEnd& to);

// The addresses as the tables write them: "0100007F:1F90" for
// 127.0.0.1:8080 in /proc/net/tcp (the address as the machine's 32-bit
// number), "0000000000000000FFFF00000100007F:1F90" in /proc/net/tcp6.
std::string tableAddress(const tcpEnd& end, bool mapped);

}  // namespace morvek::platform::tcpowner
