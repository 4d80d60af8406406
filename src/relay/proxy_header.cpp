/*
 * Works out which client a proxied connection stands for, as one 32-bit key. proxyRestSize()
 * checks the fixed part and tells how many bytes follow it; once those are read, proxyClient()
 * takes both parts and gives the client's key, or the peer's where the header names no client. An
 * empty result means the header is not accepted.
 */
#include "relay/proxy_header.hpp"

#include <algorithm>

namespace morvek::relay {

namespace {

constexpr std::array<std::uint8_t, 12> kSignature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kCommandLocal = 0x20, kCommandProxy = 0x21;
// Address family (high nibble) and protocol (low nibble).
constexpr std::uint8_t kUnspecified = 0x00, kTCP4 = 0x11, kTCP6 = 0x21;
constexpr std::size_t kTCP4Block = 12, kTCP6Block = 36;

std::uint32_t fromBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::optional<std::size_t> proxyRestSize(ProxyFixed fixed) {
  if (!std::equal(kSignature.begin(), kSignature.end(), fixed.begin())) return std::nullopt;
  if (fixed[12] != kCommandLocal && fixed[12] != kCommandProxy) return std::nullopt;
  // High byte first: 0x01 and 0x02 give 258.
  const std::size_t rest = (std::size_t{fixed[14]} << 8) | fixed[15];
  if (rest > kProxyMaxRest) return std::nullopt;
  return rest;
}

std::optional<std::uint32_t> proxyClient(ProxyFixed fixed, std::span<const std::uint8_t> rest,
                                         std::uint32_t peer) {
  const auto size = proxyRestSize(fixed);
  // Checks the fixed part again, and `rest` must be exactly as long as it declares.
  if (!size || *size != rest.size()) return std::nullopt;
  // The balancer's own connection: its address block, if any, means nothing.
  if (fixed[12] == kCommandLocal) return peer;
  switch (fixed[13]) {
    case kUnspecified:
      return peer;
    case kTCP4:
      // A minimum only: bytes after the address block are ignored.
      if (rest.size() < kTCP4Block) return std::nullopt;
      return fromBigEndian(rest.data());
    case kTCP6: {
      if (rest.size() < kTCP6Block) return std::nullopt;
      std::array<std::uint8_t, 16> v6;
      std::copy_n(rest.begin(), v6.size(), v6.begin());
      return addressKey(v6);
    }
    default:
      // UDP, or Unix sockets: not a client of a TCP relay.
      return std::nullopt;
  }
}

std::uint32_t addressKey(const std::array<std::uint8_t, 16>& v6) {
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin())) return fromBigEndian(&v6[12]);
  // FNV-1a over the network's 8 bytes, kept to 28 bits.
  std::uint32_t h = 2166136261u;
  for (int i = 0; i < 8; ++i) h = (h ^ v6[i]) * 16777619u;
  return 0xF0000000u | (h & 0x0FFFFFFFu);
}

}  // namespace morvek::relay
