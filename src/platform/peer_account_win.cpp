// iphlpapi's header needs winsock2's, which has to come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/peer_account.hpp"
#include "platform/tcp_owner_win.hpp"
#include "platform/win32_api.hpp"

namespace morvek::platform {

namespace {

// Closes a handle on every way out.
struct handleGuard {
  HANDLE h = nullptr;
  ~handleGuard() {
    if (h) ::CloseHandle(h);
  }
};

enum class rowLookup { found, absent, failed };

struct rowOwner {
  rowLookup how = rowLookup::failed;
  DWORD pid = 0;
  DWORD state = 0;  // MIB_TCP_STATE_*
};

// The table of `family`'s TCP connections with their processes; empty when
// it cannot be had. The table can grow between the size query and the call:
// a few tries.
std::vector<unsigned char> connectionTable(ULONG family) {
  using getTable = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
  static const auto bound = win32::lookup<getTable>(L"iphlpapi.dll", "GetExtendedTcpTable");
  if (!bound) return {};
  DWORD size = 16 * 1024;
  std::vector<unsigned char> buf;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int i = 0; i < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++i) {
    buf.resize(size);
    rc = bound(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) buf.clear();
  return buf;
}

std::uint16_t rowPort(DWORD port) { return ntohs(static_cast<u_short>(port & 0xffff)); }

bool sameIPv4(DWORD addr, const tcpEnd& end) {
  return std::memcmp(&addr, end.ip.data(), 4) == 0;
}

bool sameMapped(const UCHAR (&addr)[16], const tcpEnd& end) {
  static const UCHAR prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(addr, prefix, 12) == 0 && std::memcmp(addr + 12, end.ip.data(), 4) == 0;
}

// The process holding the connection whose local end is `from` and whose
// remote end is `to`: in the IPv4 table, or as an IPv4-mapped connection in
// the IPv6 one.
rowOwner ownerOf(const tcpEnd& from, const tcpEnd& to) {
  rowOwner out;
  const auto v4 = connectionTable(AF_INET);
  if (!v4.empty()) {
    out.how = rowLookup::absent;
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (sameIPv4(r.dwLocalAddr, from) && rowPort(r.dwLocalPort) == from.port &&
          sameIPv4(r.dwRemoteAddr, to) && rowPort(r.dwRemotePort) == to.port) {
        // An open connection's row before a closed one's of the same ends.
        if (out.how != rowLookup::found || out.pid == 0) {
          out = {rowLookup::found, r.dwOwningPid, r.dwState};
        }
      }
    }
  }
  if (out.how == rowLookup::found && out.pid != 0) return out;
  const auto v6 = connectionTable(AF_INET6);
  if (v6.empty()) return out;
  if (out.how == rowLookup::failed) out.how = rowLookup::absent;
  const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& r = t->table[i];
    if (sameMapped(r.ucLocalAddr, from) && rowPort(r.dwLocalPort) == from.port &&
        sameMapped(r.ucRemoteAddr, to) && rowPort(r.dwRemotePort) == to.port) {
      if (out.how != rowLookup::found || out.pid == 0) {
        out = {rowLookup::found, r.dwOwningPid, r.dwState};
      }
    }
  }
  return out;
}

// The user of a process's token, or nothing when it cannot be read.
std::optional<std::vector<unsigned char>> tokenUser(HANDLE process) {
  handleGuard token;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token.h)) return std::nullopt;
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.h, TokenUser, buf.data(), size, &size)) return std::nullopt;
  return buf;
}

PSID sidOf(std::vector<unsigned char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

bool underWine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace

peerAccount peerAccountInTable(const tcpEnd& local, const tcpEnd& remote) {
  const rowOwner caller = ownerOf(remote, local);
  if (caller.how == rowLookup::failed) return peerAccount::unknown;
  if (caller.how == rowLookup::absent) {
    // Our own end is in the table for sure; when it is listed, the caller's
    // connection is gone.
    return ownerOf(local, remote).how == rowLookup::found ? peerAccount::other
                                                          : peerAccount::unknown;
  }
  // No process. A connection that is closing (closed by its process, or
  // waiting out its time) has nobody left to read an answer. One that is
  // still open is held by a process the table does not name, which Windows
  // does not do (Wine does): that, the system does not tell.
  if (caller.pid == 0) {
    return caller.state == MIB_TCP_STATE_ESTAB ? peerAccount::unknown : peerAccount::other;
  }
  // A process that this one may not look into (another user's, the
  // system's) is not this account's.
  handleGuard process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, caller.pid)};
  if (!process.h) return peerAccount::other;
  auto theirs = tokenUser(process.h);
  if (!theirs) return peerAccount::other;
  auto ours = tokenUser(::GetCurrentProcess());
  if (!ours) return peerAccount::unknown;
  return ::EqualSid(sidOf(*theirs), sidOf(*ours)) ? peerAccount::same : peerAccount::other;
}

peerAccount peerAccountOf(const tcpEnd& local, const tcpEnd& remote) {
  // Wine keeps every socket in its server process and hands a program a
  // copy of the descriptor only as it needs one, so its table names a
  // connection's process only now and then, and it looks through every
  // process's descriptors to make the table (up to a second each time on a
  // busy test machine). Under Wine the system does not tell.
  if (underWine()) return peerAccount::unknown;
  return peerAccountInTable(local, remote);
}

}  // namespace morvek::platform
