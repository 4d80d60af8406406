#include "proto/wire.hpp"

#include <boost/json/value.hpp>

#include "proto/json_text.hpp"
#include "proto/rules.hpp"

namespace morvek::proto {

namespace {

void textField(std::string& out, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  json::appendString(out, v);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool readText(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return true;  // null leaves the field as it is
  if (!v.is_string()) return false;
  out = utf8::sanitize(std::string_view(v.get_string()));
  return true;
}

bool readFloat(const boost::json::value& v, double& out) {
  switch (v.kind()) {
    case boost::json::kind::null: return true;
    case boost::json::kind::int64: out = static_cast<double>(v.get_int64()); return true;
    case boost::json::kind::uint64: out = static_cast<double>(v.get_uint64()); return true;
    case boost::json::kind::double_:
      if (!std::isfinite(v.get_double())) return false;
      out = v.get_double();
      return true;
    default: return false;
  }
}

// Whole numbers only: a fraction, an exponent form or an overflow fails.
bool readInt(const boost::json::value& v, std::int64_t& out) {
  switch (v.kind()) {
    case boost::json::kind::null: return true;
    case boost::json::kind::int64: out = v.get_int64(); return true;
    default: return false;
  }
}

bool readBool(const boost::json::value& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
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
  if (w.X != 0) {
    out += ",\"x\":";
    if (!json::appendNumber(out, w.X)) return std::string(kJSONFallback);
  }
  if (w.Y != 0) {
    out += ",\"y\":";
    if (!json::appendNumber(out, w.Y)) return std::string(kJSONFallback);
  }
  textField(out, "b", w.B);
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
  out += '}';
  return out;
}

std::optional<wire> decodeWire(std::string_view payload) {
  boost::json::value root;
  if (!json::parse(payload, root) || !root.is_object()) return std::nullopt;

  wire w;
  for (const auto& kv : root.get_object()) {
    const std::string_view key = kv.key();
    const auto& v = kv.value();
    bool ok = true;
    if (equalFold(key, "t")) ok = readText(v, w.T);
    else if (equalFold(key, "id")) ok = readText(v, w.ID);
    else if (equalFold(key, "pw")) ok = readText(v, w.Pw);
    else if (equalFold(key, "name")) ok = readText(v, w.Name);
    else if (equalFold(key, "msg")) ok = readText(v, w.Msg);
    else if (equalFold(key, "role")) ok = readText(v, w.Role);
    else if (equalFold(key, "a")) ok = readText(v, w.A);
    else if (equalFold(key, "x")) ok = readFloat(v, w.X);
    else if (equalFold(key, "y")) ok = readFloat(v, w.Y);
    else if (equalFold(key, "b")) ok = readText(v, w.B);
    else if (equalFold(key, "d")) ok = readInt(v, w.D);
    else if (equalFold(key, "vk")) ok = readInt(v, w.Vk);
    else if (equalFold(key, "down")) ok = readBool(v, w.Down);
    else if (equalFold(key, "ext")) ok = readBool(v, w.Ext);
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
