// End-to-end encryption between a host and a viewer, carried through the
// relay on the two channels it passes on without looking: the viewer's
// "input" records (byte for byte) and the host's kind-2 payloads.
//
// The exchange, on top of an approved session:
//
//   viewer, on "ok"      "input" {"a":"e2e-offer","v":1,"c":<commitment>}
//                        c = BLAKE2b-256 of the viewer's fresh X25519 public
//                        key: the viewer is bound to its key before it sees
//                        the host's.
//   host, on the offer   one kind-2 hello: "MV", version, 1, host public key
//                        (never a JPEG: it does not start FF D8); then
//                        nothing until the viewer's key has come.
//   viewer, on hello     "input" {"a":"e2e-key","v":1,"k":<public key>}
//   host, on the key     checks it against the commitment; from then on
//                        every frame goes sealed and only sealed input is
//                        applied.
//   both ways after      sealed records: host -> viewer as kind-2 payloads,
//                        viewer -> host as "input" {"a":"e2e","s":<record>}.
//
// Binary values in records are base64 (URL alphabet, no padding).
//
// Keys: crypto_kx (the viewer is the client, the host the server) gives a
// key per direction; each is bound to the transcript hash (version, host ID,
// both public keys) with a keyed BLAKE2b. Both sides show a code of 6
// digits from the transcript hash: a relay that swaps keys makes the two
// codes differ, and since the viewer committed to its key first, it cannot
// grind keys until they match.
//
// A sealed record: "MV", version, 2, counter (8 bytes, big-endian), then
// XChaCha20-Poly1305 of (inner kind, body) with the first 12 bytes as
// associated data and the nonce 16 zero bytes followed by the counter. Each
// direction counts from 1 with its own key. A receiver takes only counters
// above the last it opened: gaps are fine (the relay drops frames a slow
// viewer has not taken), replays and reordering are refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvek::proto::e2e {

inline constexpr std::uint8_t kVersion = 1;

// The actions of the viewer's "input" records that carry the exchange. A
// host that does not know them ignores them.
inline constexpr std::string_view kActOffer = "e2e-offer";
inline constexpr std::string_view kActKey = "e2e-key";
inline constexpr std::string_view kActSealed = "e2e";

// Inner kinds of a sealed record, as the framing's kinds.
inline constexpr std::uint8_t kInnerRecord = 1;  // a record as JSON text
inline constexpr std::uint8_t kInnerFrame = 2;   // one JPEG image

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHeaderSize = 4;                // "MV", version, type
inline constexpr std::size_t kHelloSize = kHeaderSize + kKeySize;
inline constexpr std::size_t kSealedOverhead = kHeaderSize + 8 + 1 + 16;  // + counter, inner kind, tag

using Key = std::array<std::uint8_t, kKeySize>;
using Bytes = std::vector<std::uint8_t>;

// Makes libsodium ready; true when it is. Every function below calls it.
bool ready();

// An X25519 key pair for one session. The secret half is wiped when the
// pair goes.
struct KeyPair {
  Key pk{};
  Key sk{};
  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};
KeyPair newKeyPair();
// The same pair every time for the same seed: for known-answer tests.
KeyPair keyPairFromSeed(const Key& seed);

// The viewer's commitment to its public key.
Key commitment(const Key& viewerPk);

// What a side needs once the keys are agreed.
struct SessionKeys {
  Key send{};          // seals what this side sends
  Key receive{};       // opens what this side receives
  std::string code;    // the code to compare, "123 456"
  ~SessionKeys();
};
// Nothing when the partner's public key is unusable (crypto_kx refuses
// it). `hostID` is the host's 9-digit ID as the viewer dialled it and as
// the host registered it.
std::optional<SessionKeys> viewerKeys(const KeyPair& viewer, const Key& hostPk, std::string_view hostID);
std::optional<SessionKeys> hostKeys(const KeyPair& host, const Key& viewerPk, std::string_view hostID);

// What a kind-2 payload is.
enum class Payload { plain, hello, sealed, unknown };
// plain: anything that does not start with "MV" (a JPEG starts FF D8);
// hello/sealed: "MV", this version, type 1/2; unknown: "MV" with another
// version or type.
Payload payloadOf(std::span<const std::uint8_t> payload);

Bytes hello(const Key& hostPk);
// The host's public key from a hello; nothing unless exactly a hello.
std::optional<Key> readHello(std::span<const std::uint8_t> payload);

// Seals one direction's records, counting from 1.
class Sealer {
 public:
  explicit Sealer(const Key& key);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  Bytes seal(std::uint8_t innerKind, std::span<const std::uint8_t> body);
  std::uint64_t counter() const { return counter_; }

 private:
  Key key_;
  std::uint64_t counter_ = 0;
};

struct Opened {
  std::uint8_t kind = 0;
  Bytes body;
  std::uint64_t counter = 0;
};

// Opens the other direction's records. A record that is not a sealed record
// of this version, is cut short, fails authentication or does not carry a
// counter above the last one opened is refused, counted, and changes
// nothing.
class Opener {
 public:
  explicit Opener(const Key& key);
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  std::optional<Opened> open(std::span<const std::uint8_t> record);
  std::uint64_t refused() const { return refused_; }
  std::uint64_t last() const { return last_; }

 private:
  Key key_;
  std::uint64_t last_ = 0;
  std::uint64_t refused_ = 0;
};

// The viewer's records, as the kind-1 JSON text sent. Keys in this order:
// "t", "a", "v", then "c", "k" or "s".
std::string offerRecord(const Key& commitment);
std::string keyRecord(const Key& viewerPk);
std::string sealedRecord(std::span<const std::uint8_t> sealed);

// The same records read back by the host, from a payload that decoded as
// an "input" record with the matching action. Nothing when a value is
// missing, of the wrong type or size, or the version is not this one.
std::optional<Key> readOffer(std::string_view payload);
std::optional<Key> readKey(std::string_view payload);
std::optional<Bytes> readSealedRecord(std::string_view payload);

std::string toBase64(std::span<const std::uint8_t> bytes);
std::optional<Bytes> fromBase64(std::string_view text);

}  // namespace morvek::proto::e2e
