// A password as the relay keeps it when it must not keep the password
// itself: a keyed hash of the ID and the password.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morvek::relay {

using PasswordTag = std::array<std::uint8_t, 16>;

// Makes tags with a key drawn at random when the tagger is made, so tags
// differ from one relay run to the next and between IDs with one password.
//
// The hash is keyed BLAKE2b, not a slow password hash (crypto_pwhash): the
// relay tags every "reg" and "conn" it compares, so a hash that costs tens
// of milliseconds would hand anyone who can open connections a way to spend
// the relay's processors. What the tag guards against is the table of IDs
// that have left (ID reservations) keeping passwords in clear for minutes;
// a password is not made hard to guess from its tag by it (the guessing
// defence does that on the wire). Thread-safe once made.
class PasswordTagger {
 public:
  PasswordTagger();

  PasswordTag tag(std::string_view id, std::string_view pw) const;

  // In time independent of where the tags differ.
  static bool same(const PasswordTag& a, const PasswordTag& b);

 private:
  std::array<std::uint8_t, 32> key_;
};

}  // namespace morvek::relay
