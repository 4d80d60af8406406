// The control message of the relay protocol: one record for every message in
// both directions, sent as kind-1 JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace morvek::proto {

struct wire {
  std::string T;     // "t": message type, always written
  std::string ID;    // "id"
  std::string Pw;    // "pw"
  std::string Name;  // "name"
  std::string Msg;   // "msg"
  std::string Role;  // "role"
  std::string A;     // "a": input action
  double X = 0;      // "x": 0 (left) to 1 (right)
  double Y = 0;      // "y": 0 (top) to 1 (bottom)
  std::string B;     // "b": mouse button
  std::int64_t D = 0;   // "d": wheel amount
  std::int64_t Vk = 0;  // "vk": Windows virtual-key code
  bool Down = false;    // "down"
  bool Ext = false;     // "ext"
  // "key": a host's own secret in "reg", which binds its ID to it at the
  // relay. Never shown; peers that do not know the key ignore it.
  std::string Key{};

  bool operator==(const wire&) const = default;
};

// The text sent when a record cannot be encoded.
inline constexpr std::string_view kJSONFallback = R"({"t":"err","msg":"json"})";

// Compact JSON, keys in field order, zero fields left out except "t".
std::string mustJSON(const wire& w);

// Decodes a kind-1 payload. Keys match fields regardless of letter case, by
// the rule of json::keyMatches; unknown keys are ignored; an unpaired
// surrogate escape stands for U+FFFD; a payload that is not one JSON object,
// or a value of the wrong type for its field, gives nothing.
std::optional<wire> decodeWire(std::span<const std::uint8_t> payload);
std::optional<wire> decodeWire(std::string_view payload);

// Shorthands for the records that carry only a type, or a type and one text.
wire msgOf(std::string t);
wire errOf(std::string msg);

}  // namespace morvek::proto
