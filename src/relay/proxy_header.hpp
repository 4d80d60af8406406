// The PROXY protocol header (version 2) that a TCP load balancer or tunnel
// sends ahead of a client's bytes to name the client's address. Pure rules:
// the relay reads the bytes, these judge them.
//
// The header is 16 fixed bytes (a 12-byte signature, version and command,
// address family and protocol, the length of the rest), then that many
// bytes: the addresses, then optional extensions, which are skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace morvek::relay {

inline constexpr std::size_t kProxyFixedSize = 16;
// The longest rest of a header taken: the largest address block (216 bytes,
// for Unix sockets) and room for extensions.
inline constexpr std::size_t kProxyMaxRest = 512;

using ProxyFixed = std::span<const std::uint8_t, kProxyFixedSize>;

// The length of the rest of the header, or nothing when the fixed bytes are
// not a version 2 header (wrong signature, version or command, or a rest
// longer than kProxyMaxRest).
std::optional<std::size_t> proxyRestSize(ProxyFixed fixed);

// The address the header names as the client's, in the form the relay's
// per-address rules use (see addressKey), or nothing when the header is
// malformed or names a protocol other than TCP. `peer` is the address of
// the connection itself; it stands for the client when the header says so:
// the LOCAL command (the balancer's own health checks) and the unspecified
// family.
std::optional<std::uint32_t> proxyClient(ProxyFixed fixed, std::span<const std::uint8_t> rest,
                                         std::uint32_t peer);

// One IPv4 address as a number; an IPv6 address as the number of its IPv4
// form when it has one, otherwise its /64 network folded into 240.0.0.0/4,
// a range no IPv4 client comes from (one user's addresses share a /64).
std::uint32_t addressKey(const std::array<std::uint8_t, 16>& v6);

}  // namespace morvek::relay
