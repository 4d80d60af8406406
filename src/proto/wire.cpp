/*
 * Turns control records into compact JSON text and back. Encoding writes the type first and then
 * the fields that are not zero or empty; decoding starts from a default record and fills in what
 * the payload names, so an omitted field comes back as its default. The two directions must
 * therefore agree on key names and defaults. There is no shared state, so calls need no order.
 */
#include "proto/wire.hpp"

#include <boost/json/value.hpp>

#include "proto/json_text.hpp"
#include "proto/rules.hpp"

namespace morvek::proto {

namespace {

// The leading comma relies on "t" having been written already. The key goes out unescaped, so it
// must be a plain literal; only the value is escaped.
void textField(std::string& out, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  json::appendString(out, v);
}

}  // namespace

std::string mustJSON(const wire& w) {
  std::string out;
  out.reserve(64);
  out += "{\"t\":";
  json::appendString(out, w.T);
  textField(out, "id", w.ID);
  textField(out, "pw", w.Pw);
  textField(out, "name", w.Name);
  textField(out, "msg", w.Msg);
  textField(out, "role", w.Role);
  textField(out, "a", w.A);
  // A pointer at the left edge has x 0 and sends no "x". NaN compares unequal to 0 and so reaches
  // appendNumber.
  if (w.X != 0) {
    out += ",\"x\":";
    // The half-built text is dropped, so the caller gets a complete JSON object even on failure.
    if (!json::appendNumber(out, w.X)) return std::string(kJSONFallback);
  }
  if (w.Y != 0) {
    out += ",\"y\":";
    if (!json::appendNumber(out, w.Y)) return std::string(kJSONFallback);
  }
  textField(out, "b", w.B);
  // With type "input" and D = -120 alone set, the result is {"t":"input","d":-120}.
  if (w.D != 0) {
    out += ",\"d\":";
    json::appendInt(out, w.D);
  }
  if (w.Vk != 0) {
    out += ",\"vk\":";
    json::appendInt(out, w.Vk);
  }
  if (w.Down) out += ",\"down\":true";
  if (w.Ext) out += ",\"ext\":true";
  textField(out, "key", w.Key);
  out += '}';
  return out;
}

std::optional<wire> decodeWire(std::string_view payload) {
  boost::json::value root;
  if (!json::parse(payload, root) || !root.is_object()) return std::nullopt;

  // An empty object passes and gives a record with an empty T, so callers must check the type
  // themselves.
  wire w;
  for (const auto& kv : root.get_object()) {
    const std::string_view key = kv.key();
    const auto& v = kv.value();
    bool ok = true;
    if (json::keyMatches(key, "t")) ok = json::readText(v, w.T);
    else if (json::keyMatches(key, "id")) ok = json::readText(v, w.ID);
    else if (json::keyMatches(key, "pw")) ok = json::readText(v, w.Pw);
    else if (json::keyMatches(key, "name")) ok = json::readText(v, w.Name);
    else if (json::keyMatches(key, "msg")) ok = json::readText(v, w.Msg);
    else if (json::keyMatches(key, "role")) ok = json::readText(v, w.Role);
    else if (json::keyMatches(key, "a")) ok = json::readText(v, w.A);
    else if (json::keyMatches(key, "x")) ok = json::readFloat(v, w.X);
    else if (json::keyMatches(key, "y")) ok = json::readFloat(v, w.Y);
    else if (json::keyMatches(key, "b")) ok = json::readText(v, w.B);
    else if (json::keyMatches(key, "d")) ok = json::readInt(v, w.D);
    else if (json::keyMatches(key, "vk")) ok = json::readInt(v, w.Vk);
    else if (json::keyMatches(key, "down")) ok = json::readBool(v, w.Down);
    else if (json::keyMatches(key, "ext")) ok = json::readBool(v, w.Ext);
    else if (json::keyMatches(key, "key")) ok = json::readText(v, w.Key);
    // One unreadable value rejects the whole payload, including fields already read.
    if (!ok) return std::nullopt;
  }
  return w;
}

std::optional<wire> decodeWire(std::span<const std::uint8_t> payload) {
  return decodeWire(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

wire msgOf(std::string t) {
  wire w;
  w.T = std::move(t);
  return w;
}

wire errOf(std::string msg) {
  wire w;
  w.T = "err";
  w.Msg = std::move(msg);
  return w;
}

}  // namespace morvek::proto
