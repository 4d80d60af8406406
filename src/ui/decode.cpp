#include "ui/decode.hpp"

#include <algorithm>
#include <limits>

#include <boost/json/value.hpp>

#include "proto/json_text.hpp"
#include "proto/messages.hpp"

namespace morvek::ui {

namespace json = boost::json;
using proto::json::keyMatches;
using proto::json::readBool;
using proto::json::readInt;
using proto::json::readText;

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just past the string whose opening quote is at `s[i]`, or
// nothing when it does not end within `s`.
std::optional<std::size_t> stringEnd(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') ++j;
    else if (s[j] == '"') return j + 1;
  }
  return std::nullopt;
}

// Where the first JSON value of `s` would end: after its closing bracket or
// quote, or at the delimiter after a number or literal. Only the extent is
// found here; whether the text is valid JSON is for the parser to say.
std::optional<std::size_t> valueEnd(std::string_view s, bool complete) {
  std::size_t i = 0;
  while (i < s.size() && jsonSpace(s[i])) ++i;
  if (i == s.size()) return std::nullopt;
  const char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
      const char d = s[j];
      if (d == '"') {
        const auto e = stringEnd(s, j);
        if (!e) return std::nullopt;
        j = *e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::nullopt;
  }
  std::size_t j = i;
  constexpr std::string_view kDelimiters = ",:[]{}\"";
  while (j < s.size() && !jsonSpace(s[j]) && kDelimiters.find(s[j]) == std::string_view::npos) ++j;
  if (j == i) return i + 1;  // a stray delimiter: not a value, as the parser will say
  // A number or literal that reaches the end of a cut body may go on.
  if (j == s.size() && !complete) return std::nullopt;
  return j;
}

// Parses the first value of `body`; `used` is where it ends.
std::optional<json::value> parseFirst(std::string_view body, bool complete, std::size_t& used) {
  const auto end = valueEnd(body, complete);
  if (!end) return std::nullopt;
  json::value v;
  // A lone surrogate escape comes out as a byte that is no UTF-8, which
  // readText replaces with U+FFFD like any other: a reader that takes only
  // valid text can tell.
  if (!proto::json::parse(body.substr(0, *end), v, proto::json::LoneHalf::invalidByte)) {
    return std::nullopt;
  }
  used = *end;
  return v;
}

// Decodes `body` into a fresh record: `field(key, value, record)` reads one
// member and says whether its value had the right type. A null value leaves
// the record as it is.
template <class Record, class Field>
std::optional<Record> decodeRecord(std::string_view body, bool complete, Field field) {
  std::size_t used = 0;
  const auto root = parseFirst(body, complete, used);
  if (!root) return std::nullopt;
  Record r{};
  if (root->is_null()) return r;
  if (!root->is_object()) return std::nullopt;
  for (const auto& kv : root->get_object()) {
    if (!field(kv.key(), kv.value(), r)) return std::nullopt;
  }
  return r;
}

}  // namespace

std::optional<std::size_t> firstValue(std::string_view body, bool complete) {
  std::size_t used = 0;
  if (!parseFirst(body, complete, used)) return std::nullopt;
  return used;
}

std::optional<connectRequest> decodeConnect(std::string_view body, bool complete) {
  return decodeRecord<connectRequest>(
      body, complete, [](std::string_view k, const json::value& v, connectRequest& r) {
        if (keyMatches(k, "id")) return readText(v, r.ID);
        if (keyMatches(k, "password")) return readText(v, r.Password, r.PasswordValid);
        return true;
      });
}

std::optional<passwordRequest> decodePassword(std::string_view body, bool complete) {
  return decodeRecord<passwordRequest>(
      body, complete, [](std::string_view k, const json::value& v, passwordRequest& r) {
        if (keyMatches(k, "password")) return readText(v, r.Password, r.PasswordValid);
        if (keyMatches(k, "generate")) return readBool(v, r.Generate);
        return true;
      });
}

std::optional<serverRequest> decodeServer(std::string_view body, bool complete) {
  return decodeRecord<serverRequest>(
      body, complete, [](std::string_view k, const json::value& v, serverRequest& r) {
        if (keyMatches(k, "host")) return readText(v, r.Host);
        if (keyMatches(k, "port")) return readInt(v, r.Port);
        if (keyMatches(k, "runServer")) return readBool(v, r.RunServer);
        return true;
      });
}

std::optional<relayRequest> decodeRelay(std::string_view body, bool complete) {
  return decodeRecord<relayRequest>(
      body, complete, [](std::string_view k, const json::value& v, relayRequest& r) {
        if (keyMatches(k, "relay")) return readText(v, r.Relay);
        return true;
      });
}

std::optional<proto::wire> decodeInput(std::string_view body, bool complete) {
  std::size_t used = 0;
  const auto root = parseFirst(body, complete, used);
  if (!root) return std::nullopt;
  if (root->is_null()) return proto::wire{};
  // The record's own decoder, on exactly the text of the first value.
  return proto::decodeWire(body.substr(0, used));
}

inputCheck checkInput(proto::wire event) {
  inputCheck out;
  proto::wire w = proto::records::input(std::move(event));
  const auto inUnit = [](double v) { return v >= 0 && v <= 1; };
  if (w.A == "move" || w.A == "down" || w.A == "up") {
    out.known = true;
    if (!inUnit(w.X) || !inUnit(w.Y)) return out;
  } else if (w.A == "key") {
    out.known = true;
    if (w.Vk < 1 || w.Vk > 254) return out;
  } else if (w.A == "wheel") {
    out.known = true;
    w.D = std::clamp<std::int64_t>(w.D, -1200, 1200);
  } else {
    return out;
  }
  out.forward = std::move(w);
  return out;
}

std::optional<std::string_view> queryValue(std::string_view query, std::string_view key) {
  std::optional<std::string_view> found;
  eachQueryPair(query, [&](std::string_view k, std::string_view v) {
    if (k == key) found = v;
    return found.has_value();
  });
  return found;
}

std::uint64_t frameAfter(std::string_view query) {
  // The first "after" parameter, percent-decoded.
  std::optional<std::string> value;
  eachQueryPair(query, [&](std::string_view key, std::string_view raw) {
    if (key != "after") return false;
    std::string text;
    bool ok = true;
    for (std::size_t i = 0; i < raw.size() && ok; ++i) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (raw[i] == '+') {
        text.push_back(' ');
      } else if (raw[i] == '%') {
        const int hi = i + 2 < raw.size() ? hex(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? hex(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          ok = false;
        } else {
          text.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
        }
      } else {
        text.push_back(raw[i]);
      }
    }
    // A pair that does not decode is skipped, as if it were not there.
    if (ok) value = std::move(text);
    return ok;
  });
  if (!value || value->empty()) return 0;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  bool overflow = false;
  for (char c : *value) {
    if (c < '0' || c > '9') return 0;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (n > (kMax - d) / 10) overflow = true;
    else n = n * 10 + d;
  }
  return overflow ? kMax : n;
}

}  // namespace morvek::ui
