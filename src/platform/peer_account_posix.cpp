/*
 * Finds the user who owns the calling end of a TCP connection by asking the kernel, first through
 * netlink socket diagnostics and then through the text tables under /proc/net. Each source is
 * tried for plain IPv4 and for IPv4-mapped IPv6 sockets. A lookup is directional: `from` is the
 * end whose owner is wanted, so swapping the arguments asks about the other socket. That swap is
 * how a vanished caller is told from a source that does not work.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/peer_account.hpp"
#include "platform/tcp_owner_linux.hpp"

namespace morvek::platform {

namespace tcpowner {

namespace {

// Closes a descriptor on every way out.
struct fdGuard {
  int fd;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint32_t word(const std::array<std::uint8_t, 4>& ip) {
  std::uint32_t w;
  std::memcpy(&w, ip.data(), 4);
  return w;
}

// One question to the socket diagnostics: the TCP socket of `family` whose
// own end is `from` and whose partner is `to`.
result askDiagnostics(int family, const tcpEnd& from, const tcpEnd& to) {
  const fdGuard nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return {};
  // The kernel answers at once; the limit only keeps a broken one from
  // holding the caller.
  const timeval limit{1, 0};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag this asks for the single socket matching both ends, not for a listing.
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = static_cast<std::uint8_t>(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(from.port);
  ask.req.id.idiag_dport = htons(to.port);
  if (family == AF_INET) {
    ask.req.id.idiag_src[0] = word(from.ip);
    ask.req.id.idiag_dst[0] = word(to.ip);
  } else {
    // ::ffff:a.b.c.d
    ask.req.id.idiag_src[2] = ask.req.id.idiag_dst[2] = htonl(0xffff);
    ask.req.id.idiag_src[3] = word(from.ip);
    ask.req.id.idiag_dst[3] = word(to.ip);
  }
  // No cookie is known beforehand, so the socket is identified by its addresses and ports alone.
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    return {};
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT means the kernel looked and found no such socket; any other error leaves the
      // question unanswered. Callers treat the two differently.
      return {e->error == -ENOENT ? lookup::absent : lookup::failed, {}};
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A socket without an inode, or one in TIME_WAIT, no longer belongs to a process, so its uid
      // must not be taken for a live caller's.
      return {lookup::found, {d->idiag_uid, d->idiag_inode != 0 && d->idiag_state != TCP_TIME_WAIT}};
    }
  }
  return {};
}

// Reads to end of file, since files under /proc do not announce their size. On failure `out` may
// already hold part of the text.
bool readAll(const char* path, std::string& out) {
  const fdGuard f{::open(path, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

result byDiagnostics(const tcpEnd& from, const tcpEnd& to) {
  const result v4 = askDiagnostics(AF_INET, from, to);
  // Only a definite absence leads on to IPv6, where a connection accepted by a dual-stack socket
  // can appear.
  if (v4.how != lookup::absent) return v4;
  const result v6 = askDiagnostics(AF_INET6, from, to);
  // If the IPv6 question fails, the absence established for IPv4 stands.
  return v6.how == lookup::failed ? v4 : v6;
}

std::string tableAddress(const tcpEnd& end, bool mapped) {
  // The kernel writes each 32-bit word of the address as the machine holds
  // it, then the port as a number.
  char text[48];
  if (mapped) {
    const std::array<std::uint8_t, 4> ffff{0, 0, 0xff, 0xff};
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", 0u, 0u, unsigned(word(ffff)),
                  unsigned(word(end.ip)), unsigned(end.port));
  } else {
    std::snprintf(text, sizeof text, "%08X:%04X", unsigned(word(end.ip)), unsigned(end.port));
  }
  return text;
}

// Scans the whole table instead of stopping at the first match, because a closed connection's row
// may come before a live one with the same ends. No match gives `absent`.
result inTable(std::string_view table, const tcpEnd& from, const tcpEnd& to) {
  const std::string from4 = tableAddress(from, false), to4 = tableAddress(to, false);
  const std::string from6 = tableAddress(from, true), to6 = tableAddress(to, true);
  result best{lookup::absent, {}};
  bool heading = true;
  while (!table.empty()) {
    const auto eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view{} : table.substr(eol + 1);
    // True for the first line only, which holds the column titles.
    if (std::exchange(heading, false)) continue;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string_view fields[10];
    std::size_t count = 0;
    while (count < 10) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto end = line.find(' ');
      fields[count++] = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    }
    // The inode is the tenth field, so a shorter row cannot tell whether the socket is held.
    if (count < 10) continue;
    const bool match = (fields[1] == from4 && fields[2] == to4) ||
                       (fields[1] == from6 && fields[2] == to6);
    if (!match) continue;
    owner o;
    bool number = !fields[7].empty();
    for (char c : fields[7]) {
      // One non-digit keeps `number` false for the rest of the field, and the row is then skipped.
      number = number && c >= '0' && c <= '9';
      if (number) o.uid = o.uid * 10 + std::uint32_t(c - '0');
    }
    if (!number) continue;
    o.held = fields[9] != "0";
    // The first match is kept until a held one turns up; a held match is not replaced.
    if (best.how != lookup::found || (!best.who.held && o.held)) best = {lookup::found, o};
  }
  return best;
}

// Combines both tables: a match beats no match, and a held match beats one without a holder. The
// result stays `failed` only when neither file could be read.
result inProcTables(const tcpEnd& from, const tcpEnd& to) {
  result out{lookup::failed, {}};
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    if (!readAll(path, text)) continue;
    const result r = inTable(text, from, to);
    if (r.how == lookup::found && (out.how != lookup::found || (!out.who.held && r.who.held))) {
      out = r;
    } else if (out.how == lookup::failed) {
      // The first readable table turns `failed` into its own answer, so one unreadable file does
      // not hide an absence seen in the other.
      out = r;
    }
  }
  return out;
}

}  // namespace tcpowner

namespace {

// The holder is tested before the uid, so an abandoned socket counts as `other` even if its uid
// equals ours.
peerAccount judge(const tcpowner::owner& who) {
  if (!who.held) return peerAccount::other;
  return who.uid == ::geteuid() ? peerAccount::same : peerAccount::other;
}

}  // namespace

peerAccount peerAccountOf(const tcpEnd& local, const tcpEnd& remote) {
  using tcpowner::lookup;
  // The caller's socket has `remote` as its own end, hence the reversed order.
  const auto caller = tcpowner::byDiagnostics(remote, local);
  if (caller.how == lookup::found) return judge(caller.who);
  // Our own end is there for sure: when the diagnostics find it, the
  // caller's socket is gone; when they do not, they do not work here.
  if (caller.how == lookup::absent &&
      tcpowner::byDiagnostics(local, remote).how == lookup::found) {
    return peerAccount::other;
  }
  // Reached when the diagnostics failed or saw neither end; the tables then go through the same
  // two questions.
  const auto listed = tcpowner::inProcTables(remote, local);
  if (listed.how == lookup::found) return judge(listed.who);
  if (listed.how == lookup::absent &&
      tcpowner::inProcTables(local, remote).how == lookup::found) {
    return peerAccount::other;
  }
  // Neither source found the caller's socket or could show, by listing our own end, that it is
  // gone.
  return peerAccount::unknown;
}

}  // namespace morvek::platform
