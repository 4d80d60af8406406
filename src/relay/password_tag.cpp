#include "relay/password_tag.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace morvek::relay {

static_assert(sizeof(PasswordTag) >= crypto_generichash_BYTES_MIN);
static_assert(sizeof(PasswordTag) <= crypto_generichash_BYTES_MAX);

PasswordTagger::PasswordTagger() {
  // Safe to call from any thread and more than once.
  if (sodium_init() < 0) {
    std::fputs("relay: libsodium could not be initialised\n", stderr);
    std::abort();
  }
  randombytes_buf(key_.data(), key_.size());
}

PasswordTag PasswordTagger::tag(std::string_view id, std::string_view pw) const {
  crypto_generichash_state st;
  crypto_generichash_init(&st, key_.data(), key_.size(), sizeof(PasswordTag));
  // The ID has a fixed length once valid; its length still goes first so
  // that no (ID, password) pair hashes the bytes of another.
  const auto idLength = static_cast<std::uint8_t>(id.size());
  crypto_generichash_update(&st, &idLength, 1);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(pw.data()), pw.size());
  PasswordTag out;
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

bool PasswordTagger::same(const PasswordTag& a, const PasswordTag& b) {
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace morvek::relay
