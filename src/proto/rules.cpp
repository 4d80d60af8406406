#include "proto/rules.hpp"

namespace morvek::proto {

namespace utf8 {

char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (i + need >= s.size()) return kReplacement;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  len = need + 1;
  return cp;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    const char32_t c = decode(s, i, len);
    if (len == 1 && c == kReplacement) {
      append(out, c);
    } else {
      out.append(s.substr(i, len));
    }
  }
  return out;
}

}  // namespace utf8

bool pwMatch(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string normalizeID(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

bool validID(std::string_view id) {
  if (id.size() != 9) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validPw(std::string_view pw) {
  if (pw.size() < 4 || pw.size() > 64) return false;
  for (std::size_t i = 0, len = 0; i < pw.size(); i += len) {
    const char32_t c = utf8::decode(pw, i, len);
    if (c < 32 || c == 127) return false;
  }
  return true;
}

// Walks in from both ends, so a long text is not decoded in the middle.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    const char32_t c = utf8::decode(s, start, len);
    if (!utf8::isSpace(c)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character, then judge it.
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    std::size_t len;
    char32_t c = utf8::decode(s, begin, len);
    if (begin + len != end) {
      // The tail is not one whole character: its last byte stands alone.
      c = utf8::kReplacement;
    }
    if (!utf8::isSpace(c)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

namespace {

// Characters that steer how text is laid out or hide in it rather than show:
// C1 controls, the line and paragraph separators and the format characters
// (Unicode category Cf: direction overrides and isolates, zero-width
// spaces and joiners, invisible operators, tags). A name with them could
// read differently on screen from what its sender typed.
bool invisible(char32_t c) {
  struct range {
    char32_t lo, hi;
  };
  static constexpr range kRanges[] = {
      {0x0080, 0x009F}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
      {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},
      {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

}  // namespace

std::string cleanName(std::string_view name) {
  std::string shown;
  for (std::size_t i = 0, len = 0; i < name.size(); i += len) {
    const char32_t c = utf8::decode(name, i, len);
    if (c < 32 || c == 127 || invisible(c)) continue;
    utf8::append(shown, c);
  }
  const std::string_view s = trimSpace(shown);
  std::string out;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    utf8::decode(s, i, len);
    out.append(s.substr(i, len));
    if (out.size() >= 40) break;
  }
  if (out.empty()) return "Komputer";
  return out;
}

}  // namespace morvek::proto
