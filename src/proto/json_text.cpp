#include "proto/json_text.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "proto/rules.hpp"

namespace morvek::proto::json {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of the escape "\uXXXX" starting at `s[i]`, or -1 when
// no such escape starts there.
long escapedUnit(std::string_view s, std::size_t i) {
  if (i >= s.size() || s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hexDigit(s[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

bool isHighHalf(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowHalf(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `text` with every surrogate escape that is not part of a high-low pair
// rewritten as `mended` (\ufffd, or a byte that is no UTF-8), or nothing
// when there is none (the common case, which
// costs one scan for backslashes). In valid JSON a backslash appears only in
// strings and always starts an escape, so stepping from escape to escape
// keeps in step with the strings without tracking them; in invalid text the
// backslash that makes it invalid stays and the parser still refuses it.
std::optional<std::string> mendSurrogates(std::string_view text, std::string_view mended) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos) {
    const long unit = escapedUnit(text, i);
    std::size_t next = i + 2;  // \" \\ \n and the like, or a malformed escape
    if (unit >= 0) {
      next = i + 6;
      if (isHighHalf(unit) && isLowHalf(escapedUnit(text, next))) {
        next += 6;
      } else if (isHighHalf(unit) || isLowHalf(unit)) {
        out.append(text.substr(copied, i - copied));
        out += mended;
        copied = next;
      }
    }
    i = next < text.size() ? text.find('\\', next) : std::string_view::npos;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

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

bool parse(std::string_view text, boost::json::value& out, LoneHalf lone) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  boost::system::error_code ec;
  const std::optional<std::string> mended =
      mendSurrogates(text, lone == LoneHalf::replacement ? std::string_view("\\ufffd") : "\xff");
  out = boost::json::parse(mended ? std::string_view(*mended) : text, ec, {}, opt);
  return !ec;
}

bool keyMatches(std::string_view key, std::string_view name) {
  const auto fold = [](char32_t c) -> char32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c == 0x17F) return 's';
    if (c == 0x212A) return 'k';
    return c;
  };
  std::size_t i = 0;
  for (const char want : name) {
    if (i >= key.size()) return false;
    std::size_t len;
    const char32_t c = utf8::decode(key, i, len);
    i += len;
    if (fold(c) != fold(static_cast<unsigned char>(want))) return false;
  }
  return i == key.size();
}

bool readText(const boost::json::value& v, std::string& out) {
  bool valid = true;
  return readText(v, out, valid);
}

bool readText(const boost::json::value& v, std::string& out, bool& valid) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const std::string_view s(v.get_string());
  valid = utf8::valid(s);
  out = valid ? std::string(s) : utf8::sanitize(s);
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

bool readInt(const boost::json::value& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (!v.is_int64()) return false;
  out = v.get_int64();
  return true;
}

bool readBool(const boost::json::value& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
}

}  // namespace morvek::proto::json
