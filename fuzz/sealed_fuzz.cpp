// Feeds arbitrary bytes to the session encryption's readers: the payload
// kind and the hello, an opener with a fixed key (the bytes as one record,
// and cut into several records for one opener), the viewer's exchange
// records read from the bytes as text, and base64. Checks that nothing
// crashes, that an opener takes only records a sealer with its key made
// (forged, altered, replayed or reordered ones are refused and counted) and
// that whatever reads back writes out to the same value.
//
// The seed corpus (corpus_sealed) holds a hello, the records kBodies sealed
// with kKey, and the viewer's three records.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "proto/e2e.hpp"

using namespace morvek::proto::e2e;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

Key fixedKey() {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x42 + i);
  return k;
}

struct Sealed {
  std::uint8_t kind;
  Bytes body;
  Bytes record;
};

// The records a sealer with the fixed key makes, counters 1, 2, 3: the only
// ones an opener with that key may take.
const std::vector<Sealed>& sealedSet() {
  static const std::vector<Sealed> set = [] {
    const std::string_view json = R"({"t":"input","a":"move","x":0.5,"y":0.25})";
    std::vector<Sealed> out = {
        {kInnerRecord, Bytes(json.begin(), json.end()), {}},
        {kInnerFrame, {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0xff, 0xd9}, {}},
        {kInnerFrame, {}, {}},
    };
    Sealer s(fixedKey());
    for (auto& r : out) r.record = s.seal(r.kind, r.body);
    return out;
  }();
  return set;
}

// The record of the set that `record` is, byte for byte; null when none.
const Sealed* inSet(std::span<const std::uint8_t> record, std::uint64_t& counter) {
  const auto& set = sealedSet();
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (std::ranges::equal(set[i].record, record)) {
      counter = i + 1;
      return &set[i];
    }
  }
  return nullptr;
}

// An opened record is one of the set, given back as it was sealed. Gives
// whether `record` is one of the set.
bool checkOpened(const std::optional<Opened>& o, std::span<const std::uint8_t> record) {
  std::uint64_t n = 0;
  const Sealed* s = inSet(record, n);
  if (o) check(s && o->counter == n && o->kind == s->kind && o->body == s->body);
  return s != nullptr;
}

void checkPayload(std::span<const std::uint8_t> data) {
  const Payload p = payloadOf(data);
  const bool mv = data.size() >= 2 && data[0] == 'M' && data[1] == 'V';
  check((p == Payload::plain) == !mv);
  if (p == Payload::hello || p == Payload::sealed) check(data.size() >= kHeaderSize && data[2] == kVersion);
  const auto h = readHello(data);
  check(h.has_value() == (p == Payload::hello && data.size() == kHelloSize));
  if (h) check(std::ranges::equal(hello(*h), data));
}

void checkOpener(std::span<const std::uint8_t> data) {
  // The bytes as one record, for a fresh opener.
  {
    Opener o(fixedKey());
    const auto r = o.open(data);
    // A fresh opener takes any record of the set.
    check(checkOpened(r, data) == r.has_value());
    check(o.refused() == (r ? 0u : 1u));
    check(o.last() == (r ? r->counter : 0u));
  }
  // The bytes cut into records, each behind a length byte, for one opener:
  // it takes only counters above the last it took.
  Opener o(fixedKey());
  std::uint64_t last = 0, taken = 0, records = 0;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t len = std::min<std::size_t>(data[at], data.size() - at - 1);
    const auto record = data.subspan(at + 1, len);
    at += 1 + len;
    ++records;
    const auto r = o.open(record);
    checkOpened(r, record);
    if (r) {
      check(r->counter > last);
      last = r->counter;
      ++taken;
    }
    check(o.last() == last);
  }
  check(o.refused() == records - taken);
}

void checkText(std::string_view text) {
  if (const auto c = readOffer(text)) check(readOffer(offerRecord(*c)) == c);
  if (const auto k = readKey(text)) check(readKey(keyRecord(*k)) == k);
  if (const auto s = readSealedRecord(text)) check(readSealedRecord(sealedRecord(*s)) == s);
  // The unpadded URL form has one spelling for each value.
  if (const auto b = fromBase64(text)) check(toBase64(*b) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  checkPayload(bytes);
  checkOpener(bytes);
  checkText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
