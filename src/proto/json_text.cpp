#include "proto/json_text.hpp"

#include <charconv>
#include <cmath>

#include "proto/rules.hpp"

namespace morvek::proto::json {

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    const char32_t c = utf8::decode(s, i, len);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (c == utf8::kReplacement && len == 1) {
      out += "\\ufffd";
    } else {
      out.append(s.substr(i, len));
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

bool appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7": the exponent without a leading zero.
    const auto e = text.find('e');
    if (e != std::string_view::npos && text.size() - e == 4 && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return true;
    }
  }
  out.append(text);
  return true;
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace morvek::proto::json
