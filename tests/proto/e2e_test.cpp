/*
 * Checks the encrypted exchange between a viewer and a host, from key pairs through derived keys
 * to sealed records and the JSON texts that carry the viewer's side of it. Fixed seeds allow a
 * comparison with pinned bytes, while fresh pairs show that agreement does not hang on those
 * seeds. A Sealer numbers its records and an Opener remembers the newest number it accepted, so
 * the order of seal and open calls is part of what a test says, and cases that must not affect
 * each other build their own. The refusal tests damage one thing at a time and then check that an
 * intact neighbour still works.
 */
#include "proto/e2e.hpp"

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "proto/json_text.hpp"
#include "proto/messages.hpp"

namespace morvek::proto::e2e {
namespace {

// Takes two digits at a time, so "4d56" gives 0x4d, 0x56. Writing the bound as i + 1 < size keeps
// an empty string from wrapping around, as size - 1 would, and leaves out a lone last digit.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hexOf(std::span<const std::uint8_t> b) {
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char buf[3];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fixed seeds: the pairs, and so every key and record below, are the same on
// every run.
KeyPair seeded(std::uint8_t first) {
  // The seed is a run of consecutive bytes: seeded(0x80) uses 0x80, 0x81 and so on. The starting
  // values used below lie at least 0x40 apart, so their 32-byte seeds share no byte.
  Key seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return keyPairFromSeed(seed);
}

constexpr std::string_view kHostID = "123456789";

// Both ends of one connection, each derived from its own pair and the other's public key. The
// order of the members matters: v and h are initialised from viewer and host, which must therefore
// be declared before them. What v sends with, h receives with, and the other way round.
struct Session {
  KeyPair viewer = seeded(0x00);
  KeyPair host = seeded(0x80);
  SessionKeys v = *viewerKeys(viewer, host.pk, kHostID);
  SessionKeys h = *hostKeys(host, viewer.pk, kHostID);
};

// The keys of a JSON object's members in the order written.
std::vector<std::string> keysInOrder(const std::string& text) {
  // Boost.JSON keeps members in the order they were inserted, which for a parsed text is the order
  // written. Text that is not an object gives an empty list, so a comparison with expected names
  // fails instead of throwing.
  boost::json::value v;
  std::vector<std::string> out;
  if (!json::parse(text, v) || !v.is_object()) return out;
  for (const auto& kv : v.get_object()) out.emplace_back(kv.key());
  return out;
}

// The text value of `key` in a JSON object.
std::string member(const std::string& text, std::string_view key) {
  // The two replies in angle brackets stand in for an error: they equal no expected value, and as
  // they are not base64 either, decoding them cannot give a match by accident.
  boost::json::value v;
  if (!json::parse(text, v) || !v.is_object()) return "<not an object>";
  const auto* m = v.get_object().if_contains(key);
  if (!m || !m->is_string()) return "<no text>";
  return std::string(std::string_view(m->get_string()));
}

// Opens a sealed record with libsodium directly, as the layout describes it:
// the first 12 bytes as associated data, the nonce 16 zero bytes and the
// counter, the 16-byte tag last. Gives (inner kind, body), or nothing.
std::optional<Bytes> openByLayout(std::span<const std::uint8_t> record, const Key& key) {
  // Counter header and tag alone take 28 bytes. The check must come first, because the sizes are
  // unsigned and the subtraction below would wrap to a huge length for anything shorter.
  if (record.size() < 12 + 16) return std::nullopt;
  std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  static_assert(nonce.size() == 24);
  // Bytes 4 to 11 of the record land in bytes 16 to 23 of the nonce, still big-endian. Counter 1
  // thus gives 23 zero bytes followed by 01.
  std::copy_n(record.begin() + 4, 8, nonce.begin() + 16);
  Bytes plain(record.size() - 12 - 16);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, record.data() + 12, record.size() - 12,
                                                 record.data(), 12, nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(len);
  return plain;
}

// Known answers. These bytes are what a viewer and a host of this version
// exchange for the fixed pairs: a change in any of them means the layout or
// the key derivation changed and the two sides of different versions no
// longer understand each other.
constexpr std::string_view kHelloHex =
    "4d560101"
    "7dde4ebc7e6bb3293a4643423b22ca4df3542b90c1779230bd777a9ee6d3d92f";
// These 43 bytes are the plaintext of kViewerRecordHex, and kSealedText wraps that same record in
// JSON. The three constants therefore change together.
constexpr std::string_view kViewerBody = R"({"t":"input","a":"key","vk":13,"down":true})";
constexpr std::string_view kViewerRecordHex =
    "4d560102"
    "0000000000000001"
    "5dddb243b7d7cb07526166e9fcdbbc1cc57920590a523d766c090c76d4480c579181864c71c182214803532deda9c94fe1c46875012af3546619ae08";
const Bytes kHostBody = {0xff, 0xd8, 0xff, 0xd9};
constexpr std::string_view kHostRecordHex =
    "4d560102"
    "0000000000000001"
    "1415d533d9a6371efd405b02e26a82f89c3d9947b5";
constexpr std::string_view kCode = "178 742";
constexpr std::string_view kOfferText =
    R"({"t":"input","a":"e2e-offer","v":1,"c":"D9tAKhqE63iLHkxpHecjCEv36V7A224jM048KlnaxHQ"})";
constexpr std::string_view kKeyText =
    R"({"t":"input","a":"e2e-key","v":1,"k":"DgIWIj8UcUPTJhWpEYnCiMFyjLo8xfn2IbECbgPYMSk"})";
constexpr std::string_view kSealedText =
    R"({"t":"input","a":"e2e","v":1,"s":"TVYBAgAAAAAAAAABXd2yQ7fXywdSYWbp_Nu8HMV5IFkKUj12bAkMdtRIDFeRgYZMccGCIUgDUy3tqclP4cRodQEq81RmGa4I"})";

TEST(E2eKnownAnswer, HelloAndCodeArePinned) {
  const Session s;
  const Bytes h = hello(s.host.pk);
  EXPECT_EQ(hexOf(h), kHelloHex);
  // "MV", version 1, type 1, then the host's X25519 public key: the base
  // point times its secret key.
  ASSERT_EQ(h.size(), 4u + 32u);
  EXPECT_EQ(hexOf(std::span(h).first(4)), "4d560101");
  Key pk{};
  // Recomputed with libsodium from the secret key, so the test shows that the announced key
  // belongs to the host's pair and not merely that it equals a pinned string.
  ASSERT_EQ(crypto_scalarmult_base(pk.data(), s.host.sk.data()), 0);
  EXPECT_EQ(hexOf(std::span(h).subspan(4)), hexOf(pk));

  EXPECT_EQ(s.v.code, kCode);
  EXPECT_EQ(s.h.code, kCode);
}

TEST(E2eKnownAnswer, FirstSealedRecordOfEachDirectionIsPinned) {
  const Session s;
  // Each row pairs one side's send key with the other side's receive key. The keys are references
  // into s, which has to outlive the table.
  const struct {
    const char* direction;
    const Key& sendKey;
    const Key& receiveKey;  // the other side's
    std::uint8_t kind;
    Bytes body;
    std::string_view hex;
  } cases[] = {
      {"viewer to host", s.v.send, s.h.receive, kInnerRecord, bytesOf(kViewerBody), kViewerRecordHex},
      {"host to viewer", s.h.send, s.v.receive, kInnerFrame, kHostBody, kHostRecordHex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    // A new sealer for each direction, since the pinned records are first records and carry
    // counter 1.
    Sealer sealer(c.sendKey);
    const Bytes r = sealer.seal(c.kind, c.body);
    EXPECT_EQ(hexOf(r), c.hex);

    // "MV", version 1, type 2, counter 1 in big-endian order.
    EXPECT_EQ(hexOf(std::span(r).first(12)), "4d56010200000000" "00000001");
    // Header 4, counter 8, inner kind 1, tag 16.
    EXPECT_EQ(r.size(), c.body.size() + 4 + 8 + 1 + 16);
    // Ties the constant to the sum spelled out above, 29 bytes: the viewer's 43-byte body makes a
    // record of 72 bytes, the host's 4-byte body one of 33.
    EXPECT_EQ(r.size(), c.body.size() + kSealedOverhead);
    EXPECT_EQ(payloadOf(r), Payload::sealed);

    // The other side's key opens it, as the layout says and through Opener.
    const auto plain = openByLayout(r, c.receiveKey);
    ASSERT_TRUE(plain.has_value());
    // Braces make a vector holding the kind as its single byte. Parentheses would take the kind as
    // a length.
    Bytes expected{c.kind};
    expected.insert(expected.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(*plain, expected);

    Opener opener(c.receiveKey);
    const auto o = opener.open(r);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->kind, c.kind);
    EXPECT_EQ(o->body, c.body);
    EXPECT_EQ(o->counter, 1u);
  }
}

TEST(E2eKnownAnswer, ViewerRecordsArePinned) {
  const Session s;
  const Bytes sealed = fromHex(kViewerRecordHex);
  const Key c = commitment(s.viewer.pk);
  // The value column holds the raw bytes before encoding. The pinned text already fixes the whole
  // record, and the checks on single members show which part moved when it no longer matches.
  const struct {
    std::string text;
    std::string_view pinned, action, valueKey;
    Bytes value;
  } cases[] = {
      {offerRecord(c), kOfferText, kActOffer, "c", Bytes(c.begin(), c.end())},
      {keyRecord(s.viewer.pk), kKeyText, kActKey, "k", Bytes(s.viewer.pk.begin(), s.viewer.pk.end())},
      {sealedRecord(sealed), kSealedText, kActSealed, "s", sealed},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pinned);
    EXPECT_EQ(k.text, k.pinned);
    EXPECT_EQ(keysInOrder(k.text), (std::vector<std::string>{"t", "a", "v", std::string(k.valueKey)}));
    EXPECT_EQ(member(k.text, "t"), "input");
    EXPECT_EQ(member(k.text, "a"), k.action);
    // fromBase64 gives an optional, and an empty one equals no value, so text that fails to decode
    // fails here too.
    EXPECT_EQ(fromBase64(member(k.text, k.valueKey)), k.value);
  }
  // The commitment is a hash, not the key itself.
  EXPECT_NE(c, s.viewer.pk);
}

TEST(E2eAgreement, BothSidesDeriveMatchingKeysAndCode) {
  // regex_match has to cover the whole string, so leading zeros must be kept: 42 would have to
  // read "000 042".
  const std::regex codeForm("[0-9]{3} [0-9]{3}");
  for (int round = 0; round < 3; ++round) {
    const KeyPair viewer = newKeyPair();
    const KeyPair host = newKeyPair();
    ASSERT_NE(viewer.pk, host.pk);
    const auto v = viewerKeys(viewer, host.pk, kHostID);
    const auto h = hostKeys(host, viewer.pk, kHostID);
    // Both results are dereferenced from here on, so the test has to stop if either side got no
    // keys.
    ASSERT_TRUE(v && h);
    EXPECT_EQ(v->send, h->receive);
    EXPECT_EQ(v->receive, h->send);
    // Both directions count from 1 and build the nonce from the counter alone, so the same nonce
    // turns up in each. The keys must differ, or one key and nonce pair would encrypt two
    // different messages.
    EXPECT_NE(v->send, v->receive);
    EXPECT_EQ(v->code, h->code);
    EXPECT_TRUE(std::regex_match(v->code, codeForm)) << v->code;

    // Records flow both ways.
    Sealer toHost(v->send), toViewer(h->send);
    Opener atHost(h->receive), atViewer(v->receive);
    const Bytes input = bytesOf(R"({"t":"input","a":"move","x":0.5,"y":0.5})");
    const auto in = atHost.open(toHost.seal(kInnerRecord, input));
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->body, input);
    const auto frame = atViewer.open(toViewer.seal(kInnerFrame, kHostBody));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->kind, kInnerFrame);
    EXPECT_EQ(frame->body, kHostBody);
  }
}

// What the viewer and the host each believe, when something between them
// changed what one of them saw.
TEST(E2eAgreement, MismatchedViewsGiveDifferentCodesAndUnreadableRecords) {
  const KeyPair viewer = seeded(0x00);
  const KeyPair host = seeded(0x80);
  // A relay in the middle, with a pair towards each side.
  const KeyPair toViewer = seeded(0x40);
  const KeyPair toHost = seeded(0xc0);
  // Each row gives what each side took for its partner's key and for the host ID. The ID enters
  // the derivation as written: one changed digit, or the same digits grouped with spaces, has to
  // lead to other keys. In the rows with only one replaced key, the other side still holds the
  // true one, and that must not be enough for a match.
  const struct {
    const char* name;
    Key hostPkAtViewer;
    std::string_view idAtViewer;
    Key viewerPkAtHost;
    std::string_view idAtHost;
  } cases[] = {
      {"another host ID", host.pk, "123456780", viewer.pk, kHostID},
      {"host ID with a space", host.pk, "123 456 789", viewer.pk, kHostID},
      {"relay's keys on both sides", toViewer.pk, kHostID, toHost.pk, kHostID},
      {"relay's key to the viewer only", toViewer.pk, kHostID, viewer.pk, kHostID},
      {"relay's key to the host only", host.pk, kHostID, toHost.pk, kHostID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = viewerKeys(viewer, c.hostPkAtViewer, c.idAtViewer);
    const auto h = hostKeys(host, c.viewerPkAtHost, c.idAtHost);
    ASSERT_TRUE(v && h);
    // The code has only six digits, so two unrelated sessions agree about once in a million. The
    // fixed pairs keep that chance out of the test: the outcome is the same on every run.
    EXPECT_NE(v->code, h->code);
    EXPECT_NE(v->send, h->receive);
    EXPECT_NE(v->receive, h->send);

    Sealer toHostSealer(v->send), toViewerSealer(h->send);
    Opener atHost(h->receive), atViewer(v->receive);
    EXPECT_FALSE(atHost.open(toHostSealer.seal(kInnerRecord, bytesOf(kViewerBody))));
    EXPECT_FALSE(atViewer.open(toViewerSealer.seal(kInnerFrame, kHostBody)));
    EXPECT_EQ(atHost.refused(), 1u);
    EXPECT_EQ(atViewer.refused(), 1u);
  }
}

TEST(E2eAgreement, UnusablePartnerKeyGivesNothing) {
  const KeyPair viewer = seeded(0x00);
  const KeyPair host = seeded(0x80);
  // Points of small order: the shared secret would be all zeros.
  Key one{};
  // X25519 reads a key as a little-endian number, so a 1 in the first byte is the point 1; Key{}
  // is the point 0. The product with either is zero whatever the secret key is, so the result
  // would depend on neither side's secret. Both derivations must return nothing.
  one[0] = 1;
  for (const Key& bad : {Key{}, one}) {
    EXPECT_FALSE(viewerKeys(viewer, bad, kHostID)) << hexOf(bad);
    EXPECT_FALSE(hostKeys(host, bad, kHostID)) << hexOf(bad);
  }
}

// The records of one direction: 1 and 3 opened before each case (a gap is
// fine), 2 skipped, 4 the next good one.
struct Refusal {
  const char* name;
  // Makes the record to be refused. In r the index is the counter, with r[0] left empty, and
  // otherDirection is a record with counter 4 sealed under the host's send key. Both arrive as
  // const, so a case has to work on a copy.
  std::function<Bytes(const std::vector<Bytes>& r, const Bytes& otherDirection)> record;
};

// XOR with a nonzero x is sure to alter the byte, and it reaches a chosen value from a known one:
// version 1 becomes 2 with 0x03 and 0 with 0x01, and type 2 becomes 1 with 0x03 and 3 with 0x01.
// at() throws if the position lies outside the record.
Bytes changed(Bytes b, std::size_t at, std::uint8_t x = 0x01) {
  b.at(at) ^= x;
  return b;
}
// n must not exceed the size of b, because the end iterator is computed without a check.
Bytes cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
// Writes n big-endian into bytes 4 to 11, starting from the last: 5 puts 05 in byte 11 and zeros
// in the rest. The record must have at least 12 bytes. The tag stays as it was, so a changed
// counter no longer fits it.
Bytes withCounter(Bytes b, std::uint64_t n) {
  for (int i = 11; i >= 4; --i, n >>= 8) b[i] = static_cast<std::uint8_t>(n);
  return b;
}

TEST(E2eOpener, RefusesBadRecordsAndChangesNothing) {
  const Session s;
  const Bytes body = bytesOf(kViewerBody);
  // With the 43-byte body a record has 72 bytes: header 0 to 3, counter 4 to 11, inner kind 12,
  // body 13 to 55, tag 56 to 71. That places size - 17 on the last body byte and size - 16 on the
  // first tag byte. A counter raised to 5, or record 2 renumbered as 4, is newer than the last
  // accepted 3, so the order of counters cannot refuse it and only the authentication can.
  const Refusal cases[] = {
      {"magic changed", [](auto& r, auto&) { return changed(r[4], 0); }},
      {"second magic byte changed", [](auto& r, auto&) { return changed(r[4], 1); }},
      {"version 2", [](auto& r, auto&) { return changed(r[4], 2, 0x03); }},
      {"version 0", [](auto& r, auto&) { return changed(r[4], 2); }},
      {"type hello", [](auto& r, auto&) { return changed(r[4], 3, 0x03); }},
      {"type 3", [](auto& r, auto&) { return changed(r[4], 3, 0x01); }},
      {"counter's high byte", [](auto& r, auto&) { return changed(r[4], 4, 0x80); }},
      {"counter raised by one", [](auto& r, auto&) { return withCounter(r[4], 5); }},
      {"counter lowered below the last", [](auto& r, auto&) { return withCounter(r[4], 2); }},
      {"record 2's counter set to 4", [](auto& r, auto&) { return withCounter(r[2], 4); }},
      {"inner kind byte", [](auto& r, auto&) { return changed(r[4], 12); }},
      {"body byte", [](auto& r, auto&) { return changed(r[4], 20, 0x80); }},
      {"last body byte", [](auto& r, auto&) { return changed(r[4], r[4].size() - 17); }},
      {"first tag byte", [](auto& r, auto&) { return changed(r[4], r[4].size() - 16); }},
      {"last tag byte", [](auto& r, auto&) { return changed(r[4], r[4].size() - 1, 0x80); }},
      {"a byte appended", [](auto& r, auto&) { auto b = r[4]; b.push_back(0); return b; }},
      {"empty", [](auto&, auto&) { return Bytes{}; }},
      {"cut to 1", [](auto& r, auto&) { return cut(r[4], 1); }},
      {"cut to the header", [](auto& r, auto&) { return cut(r[4], 4); }},
      {"cut after the counter", [](auto& r, auto&) { return cut(r[4], 12); }},
      {"cut to one under the overhead", [](auto& r, auto&) { return cut(r[4], kSealedOverhead - 1); }},
      {"cut to the overhead", [](auto& r, auto&) { return cut(r[4], kSealedOverhead); }},
      {"last byte cut", [](auto& r, auto&) { return cut(r[4], r[4].size() - 1); }},
      {"tag dropped", [](auto& r, auto&) { return cut(r[4], r[4].size() - 16); }},
      {"replay of the newest", [](auto& r, auto&) { return r[3]; }},
      {"replay of the first", [](auto& r, auto&) { return r[1]; }},
      {"older than the newest", [](auto& r, auto&) { return r[2]; }},
      {"the other direction's key", [](auto&, auto& other) { return other; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sealer sealer(s.v.send);
    std::vector<Bytes> r(1);  // r[n] has counter n
    for (int n = 1; n <= 4; ++n) r.push_back(sealer.seal(kInnerRecord, body));
    // The host's own sealer, at the same counter as record 4.
    Sealer hostSealer(s.h.send);
    Bytes other;
    // Each round overwrites the one before, which leaves the record with counter 4. Its number
    // would be acceptable after 3, so the key is the only thing wrong with it.
    for (int n = 1; n <= 4; ++n) other = hostSealer.seal(kInnerRecord, body);

    Opener opener(s.h.receive);
    ASSERT_TRUE(opener.open(r[1]));
    ASSERT_TRUE(opener.open(r[3]));
    ASSERT_EQ(opener.last(), 3u);
    ASSERT_EQ(opener.refused(), 0u);

    const Bytes bad = c.record(r, other);
    EXPECT_FALSE(opener.open(bad));
    EXPECT_EQ(opener.refused(), 1u);
    // An altered counter must not be remembered before the record has proved genuine. In the case
    // of the high byte, storing it would put the limit far above 4 and shut out the good record
    // that follows.
    EXPECT_EQ(opener.last(), 3u);

    // The unaltered record 4 still has to open after the refusal, and as the next line but four
    // shows, success does not reset the count of refusals.
    const auto good = opener.open(r[4]);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->counter, 4u);
    EXPECT_EQ(good->body, body);
    EXPECT_EQ(opener.last(), 4u);
    EXPECT_EQ(opener.refused(), 1u);
  }
}

TEST(E2eOpener, GapsAreAcceptedAndWhatWasSkippedStaysClosed) {
  const Session s;
  Sealer sealer(s.h.send);
  std::vector<Bytes> r(1);
  // Record n has a body of n bytes, so the size seen after opening tells which record it was.
  for (int n = 1; n <= 6; ++n) r.push_back(sealer.seal(kInnerFrame, Bytes(static_cast<std::size_t>(n), 0xab)));
  EXPECT_EQ(sealer.counter(), 6u);

  Opener opener(s.v.receive);
  for (int n : {1, 5}) {
    const auto o = opener.open(r[n]);
    ASSERT_TRUE(o.has_value()) << n;
    EXPECT_EQ(o->counter, static_cast<std::uint64_t>(n));
    EXPECT_EQ(o->body.size(), static_cast<std::size_t>(n));
  }
  // These are intact and were never opened, but they are older than 5. Skipping a record gives it
  // up for good, and each late arrival counts as refused.
  for (int n : {2, 3, 4}) EXPECT_FALSE(opener.open(r[n])) << n;
  EXPECT_EQ(opener.refused(), 3u);
  EXPECT_EQ(opener.last(), 5u);
  EXPECT_TRUE(opener.open(r[6]));
}

TEST(E2eOpener, EmptyAndLargeBodiesRoundTrip) {
  const Session s;
  Sealer sealer(s.h.send);
  Opener opener(s.v.receive);
  Bytes large(1 << 20);
  // 7 is odd, so i * 7 runs through all 256 byte values before it repeats, and i >> 9 shifts the
  // pattern by one every 512 bytes: byte 0 is 0, byte 512 is 1. Neighbouring blocks that were
  // swapped or doubled would therefore show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  for (const Bytes& body : {Bytes{}, large}) {
    // One sealer and one opener serve both bodies, so the empty one is record 1, just 29 bytes
    // long, and the large one is record 2.
    const Bytes r = sealer.seal(kInnerFrame, body);
    EXPECT_EQ(r.size(), kSealedOverhead + body.size());
    const auto o = opener.open(r);
    ASSERT_TRUE(o.has_value()) << body.size();
    EXPECT_EQ(o->kind, kInnerFrame);
    EXPECT_EQ(o->body, body);
  }
}

TEST(E2ePayload, KindOfAPayload) {
  const Bytes sealed = fromHex(kHostRecordHex);
  // The cases draw two lines. Without both letters M and V at the start a payload is plain, which
  // includes an empty one and a single M. With them it must be version 1 and type 1 or 2, and
  // otherwise it is unknown, not plain, so a later version is not mistaken for a picture.
  const struct {
    const char* name;
    Bytes payload;
    Payload kind;
  } cases[] = {
      {"JPEG start", {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00}, Payload::plain},
      {"empty", {}, Payload::plain},
      {"one M", {'M'}, Payload::plain},
      {"lower-case mv", {'m', 'v', 1, 2}, Payload::plain},
      {"VM", {'V', 'M', 1, 2}, Payload::plain},
      {"hello", fromHex(kHelloHex), Payload::hello},
      {"sealed", sealed, Payload::sealed},
      {"MV alone", {'M', 'V'}, Payload::unknown},
      {"MV and a version", {'M', 'V', 1}, Payload::unknown},
      {"version 2 hello", {'M', 'V', 2, 1}, Payload::unknown},
      {"version 0 sealed", {'M', 'V', 0, 2}, Payload::unknown},
      {"type 0", {'M', 'V', 1, 0}, Payload::unknown},
      {"type 3", {'M', 'V', 1, 3}, Payload::unknown},
      {"type 255", {'M', 'V', 1, 255}, Payload::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(payloadOf(c.payload), c.kind) << c.name;
}

TEST(E2ePayload, ReadHelloTakesExactlyAHello) {
  const Session s;
  const Bytes h = hello(s.host.pk);
  EXPECT_EQ(readHello(h), s.host.pk);

  Bytes longer = h;
  longer.push_back(0);
  // A hello is exactly 36 bytes, so both 35 and 37 are refused. In the altered ones the XOR turns
  // type 1 into 2 and version 1 into 2, while the length stays right.
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"one byte short", cut(h, h.size() - 1)},
      {"one byte long", longer},
      {"header only", cut(h, 4)},
      {"empty", {}},
      {"sealed type", changed(h, 3, 0x03)},
      {"version 2", changed(h, 2, 0x03)},
      {"magic changed", changed(h, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(readHello(c.payload)) << c.name;
}

// rest follows the closing quote of the action, so it has to bring its own leading comma: for
// kActKey and ,"v":1 the result is {"t":"input","a":"e2e-key","v":1}. Nothing is escaped, which
// lets a case write whatever it needs.
std::string recordWith(std::string_view action, std::string_view rest) {
  return R"({"t":"input","a":")" + std::string(action) + "\"" + std::string(rest) + "}";
}

TEST(E2eRecords, ReadBackWhatWasWritten) {
  const KeyPair viewer = newKeyPair();
  const Key c = commitment(viewer.pk);
  EXPECT_EQ(readOffer(offerRecord(c)), c);
  EXPECT_EQ(readKey(keyRecord(viewer.pk)), viewer.pk);
  // Empty and one-byte contents come back as well: the reader undoes JSON and base64 only and
  // leaves judging the record to the Opener.
  for (const Bytes& sealed : {Bytes{}, Bytes{0}, fromHex(kViewerRecordHex), Bytes(70000, 0xfe)}) {
    EXPECT_EQ(readSealedRecord(sealedRecord(sealed)), sealed) << sealed.size();
  }
  // Other key orders and spacing read the same.
  const std::string b64 = toBase64(viewer.pk);
  EXPECT_EQ(readKey(R"( { "k" : ")" + b64 + R"(", "v" : 1, "a":"e2e-key", "t":"input" } )"), viewer.pk);
}

TEST(E2eRecords, MalformedRecordsGiveNothing) {
  const Key k = seeded(0x00).pk;
  const std::string b64 = toBase64(k);
  // 31, 32 and 33 bytes encode to 42, 43 and 44 characters, all of them valid base64. Only a check
  // of the decoded length can refuse the short and the long one.
  const std::string b64Short = toBase64(std::span(k).first(31));
  Bytes k33(k.begin(), k.end());
  k33.push_back(7);
  const std::string b64Long = toBase64(k33);
  // Two characters are replaced, not added, so the text keeps its 43 characters and nothing but
  // the alphabet is wrong.
  const std::string std64 = "+/" + b64.substr(2);  // the standard alphabet's two characters
  const std::string rest = ",\"v\":1,";

  using Reader = std::function<bool(std::string_view)>;
  // The readers return optionals of different types. Reducing each to whether it gave a value lets
  // one table hold cases for all three.
  const Reader offer = [](std::string_view t) { return readOffer(t).has_value(); };
  const Reader key = [](std::string_view t) { return readKey(t).has_value(); };
  const Reader sealed = [](std::string_view t) { return readSealedRecord(t).has_value(); };

  const struct {
    const char* name;
    const Reader& read;
    std::string text;
  } cases[] = {
      {"key: version 2", key, recordWith(kActKey, R"(,"v":2,"k":")" + b64 + "\"")},
      {"key: version 0", key, recordWith(kActKey, R"(,"v":0,"k":")" + b64 + "\"")},
      {"key: version missing", key, recordWith(kActKey, R"(,"k":")" + b64 + "\"")},
      {"key: version as text", key, recordWith(kActKey, R"(,"v":"1","k":")" + b64 + "\"")},
      {"key: version null", key, recordWith(kActKey, R"(,"v":null,"k":")" + b64 + "\"")},
      {"key: version a fraction", key, recordWith(kActKey, R"(,"v":1.5,"k":")" + b64 + "\"")},
      {"key: version true", key, recordWith(kActKey, R"(,"v":true,"k":")" + b64 + "\"")},
      {"key: key missing", key, recordWith(kActKey, R"(,"v":1)")},
      {"key: key under another name", key, recordWith(kActKey, rest + R"("c":")" + b64 + "\"")},
      {"key: key null", key, recordWith(kActKey, rest + R"("k":null)")},
      {"key: key a number", key, recordWith(kActKey, rest + R"("k":12)")},
      {"key: key an array", key, recordWith(kActKey, rest + R"("k":[")" + b64 + "\"]")},
      {"key: 31 bytes", key, recordWith(kActKey, rest + R"("k":")" + b64Short + "\"")},
      {"key: 33 bytes", key, recordWith(kActKey, rest + R"("k":")" + b64Long + "\"")},
      {"key: empty", key, recordWith(kActKey, rest + R"("k":"")")},
      {"key: padded", key, recordWith(kActKey, rest + R"("k":")" + b64 + "=\"")},
      {"key: standard alphabet", key, recordWith(kActKey, rest + R"("k":")" + std64 + "\"")},
      {"key: a byte above 0x7f", key, recordWith(kActKey, rest + R"("k":")" + "\xc3" + b64.substr(1) + "\"")},
      {"sealed: bytes above 0x7f", sealed, recordWith(kActSealed, rest + "\"s\":\"TVYB\xff\xff\xff\xff\"")},
      {"key: a space inside", key, recordWith(kActKey, rest + R"("k":")" + b64.substr(0, 20) + " " + b64.substr(20) + "\"")},
      {"offer: version 2", offer, recordWith(kActOffer, R"(,"v":2,"c":")" + b64 + "\"")},
      {"offer: version missing", offer, recordWith(kActOffer, R"(,"c":")" + b64 + "\"")},
      {"offer: version as text", offer, recordWith(kActOffer, R"(,"v":"1","c":")" + b64 + "\"")},
      {"offer: 31 bytes", offer, recordWith(kActOffer, rest + R"("c":")" + b64Short + "\"")},
      {"offer: bad base64", offer, recordWith(kActOffer, rest + R"("c":"*)" + b64.substr(1) + "\"")},
      {"offer: key in place of the commitment", offer, recordWith(kActOffer, rest + R"("k":")" + b64 + "\"")},
      {"sealed: version 2", sealed, recordWith(kActSealed, R"(,"v":2,"s":"TVYBAg")")},
      {"sealed: version missing", sealed, recordWith(kActSealed, R"(,"s":"TVYBAg")")},
      {"sealed: version as text", sealed, recordWith(kActSealed, R"(,"v":"1","s":"TVYBAg")")},
      {"sealed: bad base64", sealed, recordWith(kActSealed, rest + R"("s":"TVYBAg==")")},
      {"sealed: a dangling character", sealed, recordWith(kActSealed, rest + R"("s":"TVYBAgAAA")")},
      {"sealed: record a number", sealed, recordWith(kActSealed, rest + R"("s":5)")},
      {"not an object: array", key, "[" + recordWith(kActKey, rest + R"("k":")" + b64 + "\"") + "]"},
      {"not an object: text", key, "\"" + b64 + "\""},
      {"not an object: number", offer, "1"},
      {"not an object: null", sealed, "null"},
      {"not JSON: empty", key, ""},
      {"not JSON: cut short", key, recordWith(kActKey, rest + R"("k":")" + b64 + "\"").substr(0, 40)},
      {"not JSON: two objects", sealed,
       recordWith(kActSealed, rest + R"("s":"TVYBAg")") + recordWith(kActSealed, rest + R"("s":"TVYBAg")")},
  };
  // Printing the text beside the name matters because most texts are assembled from a
  // random-looking key and could not be found in the source.
  for (const auto& c : cases) EXPECT_FALSE(c.read(c.text)) << c.name << ": " << c.text;

  // The well-formed neighbour of the cases reads.
  EXPECT_TRUE(key(recordWith(kActKey, rest + R"("k":")" + b64 + "\"")));
  EXPECT_TRUE(offer(recordWith(kActOffer, rest + R"("c":")" + b64 + "\"")));
  // TVYBAg is just the four header bytes 4d 56 01 02. That is too short to open, yet it reads, so
  // the sealed cases above fail for their stated fault and not for their length.
  EXPECT_TRUE(sealed(recordWith(kActSealed, rest + R"("s":"TVYBAg")")));
}

// A host that knows nothing of the exchange decodes its records as input
// records with an action it does not know, and does nothing with them.
TEST(E2eRecords, DecodeAsOrdinaryInputRecords) {
  const Session s;
  const struct {
    std::string text;
    std::string_view action;
  } cases[] = {
      {offerRecord(commitment(s.viewer.pk)), kActOffer},
      {keyRecord(s.viewer.pk), kActKey},
      {sealedRecord(fromHex(kViewerRecordHex)), kActSealed},
      {sealedRecord(Bytes(40000, 0x5a)), kActSealed},
  };
  for (const auto& c : cases) {
    const auto r = decodeMessage(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->type, MsgType::input);
    EXPECT_EQ(r->w.A, c.action);
    // Everything but type and action keeps its default here. If the version or the payload member
    // were ever read into a field of wire, the comparison below would fail. The 40000-byte case,
    // 53334 characters in base64, shows that a long record decodes too.
    wire expected;
    expected.T = "input";
    expected.A = std::string(c.action);
    EXPECT_EQ(r->w, expected) << "nothing but the action is read";
  }
}

TEST(E2eBase64, RoundTrip) {
  // RFC 4648's examples without padding, and the URL alphabet's two
  // characters (0xfb 0xff is 111110 111111 1111).
  const struct {
    std::string_view bytes, text;
  } known[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& k : known) {
    EXPECT_EQ(toBase64(bytesOf(k.bytes)), k.text);
    EXPECT_EQ(fromBase64(k.text), bytesOf(k.bytes)) << k.text;
  }
  // The sizes cover each remainder of a division by 3, and so each form of the last group, along
  // with the lengths around a 32-byte key. Counting down from 255, the 256-byte case holds every
  // byte value once; beyond that the cast wraps round.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 31, 32, 33, 256, 1000}) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(255 - i);
    const std::string t = toBase64(b);
    // This is 4n/3 rounded up, the length without padding: 1 byte gives 2 characters, 2 give 3, 3
    // give 4.
    EXPECT_EQ(t.size(), (n * 4 + 2) / 3) << n;
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(fromBase64(t), b) << n;
  }
}

TEST(E2eBase64, RejectsWhatIsNotTheUnpaddedUrlForm) {
  // Each value may have one spelling only. "Zg" is "f" with four spare zero bits; "Zh" would give
  // the same byte but leaves 0001 over, and "Zm9" leaves 01 where "Zm8" leaves 00. A lone
  // character carries 6 bits, too few for a byte. The entry with a zero byte needs its explicit
  // length, since a plain literal would end at that byte and become the valid "Zm9v". Bytes above
  // 0x7f are negative where char is signed, which matters to a decoder that looks characters up in
  // a table.
  const std::string_view cases[] = {
      "Zg==",       // padding
      "Zm8=",       // padding
      "Zm9v=",      // padding after a whole group
      "+_8",        // the standard alphabet
      "-/8",        // the standard alphabet
      "Zm9v ",      // trailing space
      " Zm9v",      // leading space
      "Zm 9v",      // space inside
      "Zm9v\n",     // trailing newline
      "Zm9v!",      // trailing garbage
      "Zm9vA",      // a lone character after a whole group
      "Z",          // a lone character
      "Zh",         // bits left over that are not zero
      "Zm9",        // bits left over that are not zero
      "Zm9v\xc3\xa9",
      std::string_view("Zm9v\0", 5),
      "Zm9\x80",   // bytes above 0x7f
      "Zm9\xff",
      "\xdf\xdf\xdf\xdf",
      "Zm9vZm9v\xc3\xa9Zg",
  };
  for (const auto& c : cases) EXPECT_FALSE(fromBase64(c)) << c;
}

}  // namespace
}  // namespace morvek::proto::e2e
