/*
 * Lets a viewer and a host agree on keys over libsodium and then exchange encrypted records. Each
 * side feeds its own key pair, the peer's public key and the host's ID to `viewerKeys` or
 * `hostKeys`, which yield one key per direction and a short code that match only if both saw the
 * same inputs. A `Sealer` holding one side's send key produces records that an `Opener` holding
 * the other side's receive key accepts, in rising counter order. The host's public key travels as
 * a binary hello, while the viewer's values travel as base64 inside JSON records.
 */
#include "proto/e2e.hpp"

#include <algorithm>
#include <cstring>

#include <boost/json.hpp>
#include <sodium.h>

#include "proto/json_text.hpp"

namespace morvek::proto::e2e {

namespace {

constexpr std::uint8_t kMagic0 = 'M';
constexpr std::uint8_t kMagic1 = 'V';
constexpr std::uint8_t kTypeHello = 1;
constexpr std::uint8_t kTypeSealed = 2;
constexpr std::size_t kCounterSize = 8;
// The header and counter travel unencrypted but are authenticated as associated data, so changing
// either makes `open` fail.
constexpr std::size_t kAdSize = kHeaderSize + kCounterSize;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// One `Key` type serves for public, secret, session, seed and cipher keys. libsodium gets bare
// pointers without lengths, so a size mismatch would run past the arrays.
static_assert(kKeySize == crypto_kx_PUBLICKEYBYTES && kKeySize == crypto_kx_SECRETKEYBYTES &&
              kKeySize == crypto_kx_SESSIONKEYBYTES && kKeySize == crypto_kx_SEEDBYTES &&
              kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kSealedOverhead == kAdSize + 1 + kTagSize);

// BLAKE2b-256 over the concatenation of `parts`, keyed when `key` is given.
Key hashOf(std::initializer_list<std::span<const std::uint8_t>> parts, const Key* key = nullptr) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, key ? key->data() : nullptr, key ? key->size() : 0, kKeySize);
  // Nothing marks where one part ends and the next begins, so callers must pass parts of fixed
  // length or put a length in front.
  for (const auto& p : parts) crypto_generichash_update(&st, p.data(), p.size());
  Key out{};
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::array<std::uint8_t, 1> kVersionByte{kVersion};

// Everything both sides must agree on: the version, the host's ID and both
// public keys.
Key transcript(std::string_view hostID, const Key& viewerPk, const Key& hostPk) {
  // The length byte fixes where the ID ends and the keys begin. At most 255 bytes of the ID are
  // hashed, so that the length fits in one byte.
  const std::array<std::uint8_t, 1> idLen{static_cast<std::uint8_t>(std::min<std::size_t>(hostID.size(), 255))};
  return hashOf({text("morvek e2e transcript"), kVersionByte, idLen, text(hostID.substr(0, idLen[0])),
                 viewerPk, hostPk});
}

// Turns the first four hash bytes, read big-endian, into six digits for display. A remainder of
// 42007 splits into 42 and 7 and gives "042 007"; the zero padding keeps the length at seven
// characters, which with the terminator fills `buf`.
std::string codeOf(const Key& t) {
  const Key h = hashOf({text("morvek e2e code"), t});
  const std::uint32_t n = (std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3]) %
                          1'000'000;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03u %03u", n / 1000, n % 1000);
  return buf;
}

// The keys of one side from crypto_kx's pair, each bound to the transcript.
SessionKeys bindKeys(Key& rx, Key& tx, const Key& t, std::string_view sendLabel, std::string_view receiveLabel) {
  // The raw keys serve as hash keys over the label and transcript, so a differing ID or public key
  // on either side gives keys that do not match. `rx` and `tx` belong to the caller and are wiped
  // here once used.
  SessionKeys k;
  k.send = hashOf({text(sendLabel), t}, &tx);
  k.receive = hashOf({text(receiveLabel), t}, &rx);
  k.code = codeOf(t);
  sodium_memzero(rx.data(), rx.size());
  sodium_memzero(tx.data(), tx.size());
  return k;
}

constexpr std::string_view kHostToViewer = "morvek e2e host to viewer";
constexpr std::string_view kViewerToHost = "morvek e2e viewer to host";

// Big-endian, whatever the machine's byte order: 258 is written as six zero bytes, then 1 and 2.
void putCounter(std::uint8_t* at, std::uint64_t n) {
  for (int i = 7; i >= 0; --i) {
    at[i] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
}

std::uint64_t getCounter(const std::uint8_t* at) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | at[i];
  return n;
}

// The counter fills the last eight bytes and the rest stay zero. As the nonce depends on nothing
// else, a counter value must not be used twice for sealing under the same key.
std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonceFor(std::uint64_t counter) {
  std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> n{};
  putCounter(n.data() + n.size() - kCounterSize, counter);
  return n;
}

// A viewer's record: {"t":"input","a":<action>,"v":1,<key>:<base64>}.
std::string viewerRecord(std::string_view action, std::string_view key, std::span<const std::uint8_t> value) {
  std::string out = R"({"t":"input","a":)";
  json::appendString(out, action);
  out += R"(,"v":)";
  json::appendInt(out, kVersion);
  out += ',';
  json::appendString(out, key);
  out += ':';
  json::appendString(out, toBase64(value));
  out += '}';
  return out;
}

// The base64 value under `key` of a viewer's record of this version.
std::optional<Bytes> readValue(std::string_view payload, std::string_view key) {
  boost::json::value v;
  // Only the version and the requested value are examined; "t" and "a" are not, so the caller has
  // to know which action it is reading.
  if (!json::parse(payload, v) || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* ver = o.if_contains("v");
  std::int64_t n = 0;
  if (!ver || ver->is_null() || !json::readInt(*ver, n) || n != kVersion) return std::nullopt;
  const auto* val = o.if_contains(key);
  if (!val || !val->is_string()) return std::nullopt;
  const auto& s = val->get_string();
  return fromBase64(std::string_view(s.data(), s.size()));
}

std::optional<Key> readKeyValue(std::string_view payload, std::string_view key) {
  auto b = readValue(payload, key);
  // The exact size is required before the copy, which always reads a full key's worth of bytes.
  if (!b || b->size() != kKeySize) return std::nullopt;
  Key k{};
  std::memcpy(k.data(), b->data(), k.size());
  return k;
}

}  // namespace

bool ready() {
  // Runs once, even with concurrent first callers. sodium_init returns 1 when the library was
  // already initialised, which counts as success too.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

KeyPair::~KeyPair() { sodium_memzero(sk.data(), sk.size()); }
SessionKeys::~SessionKeys() {
  sodium_memzero(send.data(), send.size());
  sodium_memzero(receive.data(), receive.size());
}

KeyPair newKeyPair() {
  ready();
  KeyPair p;
  crypto_kx_keypair(p.pk.data(), p.sk.data());
  return p;
}

KeyPair keyPairFromSeed(const Key& seed) {
  ready();
  KeyPair p;
  crypto_kx_seed_keypair(p.pk.data(), p.sk.data(), seed.data());
  return p;
}

// Whoever receives this hash first can later check a disclosed public key against it. Its own
// label keeps it distinct from the transcript and code hashes.
Key commitment(const Key& viewerPk) {
  ready();
  return hashOf({text("morvek e2e commitment"), kVersionByte, viewerPk});
}

std::optional<SessionKeys> viewerKeys(const KeyPair& viewer, const Key& hostPk, std::string_view hostID) {
  ready();
  Key rx{}, tx{};
  // Fails when the host's public key is unacceptable to the key exchange; no keys are returned
  // then.
  if (crypto_kx_client_session_keys(rx.data(), tx.data(), viewer.pk.data(), viewer.sk.data(), hostPk.data()) != 0) {
    return std::nullopt;
  }
  return bindKeys(rx, tx, transcript(hostID, viewer.pk, hostPk), kViewerToHost, kHostToViewer);
}

std::optional<SessionKeys> hostKeys(const KeyPair& host, const Key& viewerPk, std::string_view hostID) {
  ready();
  Key rx{}, tx{};
  if (crypto_kx_server_session_keys(rx.data(), tx.data(), host.pk.data(), host.sk.data(), viewerPk.data()) != 0) {
    return std::nullopt;
  }
  // The labels are swapped relative to `viewerKeys`, because the host's send key must equal the
  // viewer's receive key. The transcript keeps the viewer's key first on both sides.
  return bindKeys(rx, tx, transcript(hostID, viewerPk, host.pk), kHostToViewer, kViewerToHost);
}

Payload payloadOf(std::span<const std::uint8_t> p) {
  // Without the magic a payload is plain. With it, a short header, another version or an unlisted
  // type gives unknown, so such a payload is not mistaken for plain data. The size check must
  // precede the reads of bytes 2 and 3.
  if (p.size() < 2 || p[0] != kMagic0 || p[1] != kMagic1) return Payload::plain;
  if (p.size() < kHeaderSize || p[2] != kVersion) return Payload::unknown;
  if (p[3] == kTypeHello) return Payload::hello;
  if (p[3] == kTypeSealed) return Payload::sealed;
  return Payload::unknown;
}

Bytes hello(const Key& hostPk) {
  Bytes out(kHelloSize);
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = kVersion;
  out[3] = kTypeHello;
  std::memcpy(out.data() + kHeaderSize, hostPk.data(), hostPk.size());
  return out;
}

std::optional<Key> readHello(std::span<const std::uint8_t> payload) {
  if (payload.size() != kHelloSize || payloadOf(payload) != Payload::hello) return std::nullopt;
  Key k{};
  std::memcpy(k.data(), payload.data() + kHeaderSize, k.size());
  return k;
}

Sealer::Sealer(const Key& key) : key_(key) { ready(); }
Sealer::~Sealer() { sodium_memzero(key_.data(), key_.size()); }

Bytes Sealer::seal(std::uint8_t innerKind, std::span<const std::uint8_t> body) {
  // Incremented before use, so each record from this sealer carries a higher counter than the one
  // before, as `Opener::open` demands.
  const std::uint64_t n = ++counter_;
  Bytes out(kSealedOverhead + body.size());
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = kVersion;
  out[3] = kTypeSealed;
  putCounter(out.data() + kHeaderSize, n);
  std::uint8_t* msg = out.data() + kAdSize;
  // The inner kind is encrypted along with the body. For a 10-byte body the message is 11 bytes,
  // and the tag is written at `msg + 11`.
  msg[0] = innerKind;
  if (!body.empty()) std::memcpy(msg + 1, body.data(), body.size());
  const auto nonce = nonceFor(n);
  // Encrypted where it stands; the tag follows.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(msg, msg + 1 + body.size(), nullptr, msg, 1 + body.size(),
                                                      out.data(), kAdSize, nullptr, nonce.data(), key_.data());
  return out;
}

Opener::Opener(const Key& key) : key_(key) { ready(); }
Opener::~Opener() { sodium_memzero(key_.data(), key_.size()); }

std::optional<Opened> Opener::open(std::span<const std::uint8_t> record) {
  const auto refuse = [this]() -> std::optional<Opened> {
    ++refused_;
    return std::nullopt;
  };
  // The minimum size also guarantees that `msgSize` is at least 1, so the kind byte read below
  // exists.
  if (record.size() < kSealedOverhead || payloadOf(record) != Payload::sealed) return refuse();
  const std::uint64_t n = getCounter(record.data() + kHeaderSize);
  // Replayed and reordered records are refused, but gaps are allowed: after 5, record 8 opens and
  // 6 no longer does.
  if (n <= last_) return refuse();
  const std::size_t msgSize = record.size() - kAdSize - kTagSize;
  Bytes msg(msgSize);
  const auto nonce = nonceFor(n);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(msg.data(), nullptr, record.data() + kAdSize, msgSize,
                                                          record.data() + kAdSize + msgSize, record.data(), kAdSize,
                                                          nonce.data(), key_.data()) != 0) {
    return refuse();
  }
  // Moved forward only after authentication succeeds; otherwise a forged record with a huge
  // counter would cause the genuine ones after it to be refused.
  last_ = n;
  Opened o;
  o.kind = msg[0];
  o.counter = n;
  msg.erase(msg.begin());
  o.body = std::move(msg);
  return o;
}

std::string offerRecord(const Key& c) { return viewerRecord(kActOffer, "c", c); }
std::string keyRecord(const Key& viewerPk) { return viewerRecord(kActKey, "k", viewerPk); }
std::string sealedRecord(std::span<const std::uint8_t> sealed) { return viewerRecord(kActSealed, "s", sealed); }

std::optional<Key> readOffer(std::string_view payload) { return readKeyValue(payload, "c"); }
std::optional<Key> readKey(std::string_view payload) { return readKeyValue(payload, "k"); }
std::optional<Bytes> readSealedRecord(std::string_view payload) { return readValue(payload, "s"); }

std::string toBase64(std::span<const std::uint8_t> bytes) {
  ready();
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  // The encoded length includes the terminating NUL, which is cut off here: 32 bytes need a
  // 44-byte buffer and leave 43 characters.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<Bytes> fromBase64(std::string_view text) {
  ready();
  // libsodium 1.0.18 reads every byte from 0x80 up as '_' instead of
  // refusing it: only the URL alphabet is handed to it.
  const auto inAlphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (!std::ranges::all_of(text, inAlphabet)) return std::nullopt;
  // Rounded up to hold an unpadded tail: 43 characters give room for 33 bytes, of which 32 are
  // used.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports where it stopped instead of failing on leftover input,
  // hence the comparison with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace morvek::proto::e2e
