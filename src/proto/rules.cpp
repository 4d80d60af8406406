/*
 * Decodes and repairs UTF-8, compares passwords, checks IDs, host keys and passwords, and turns
 * names into something fit to display. Where characters matter, text is walked with utf8::decode,
 * which gives one code point and the length to advance by, so a malformed byte costs one step and
 * never stalls a loop. cleanName and displayName both go through shownName: it drops invisible
 * characters, trims, cuts to length and gives an empty string when nothing visible remains, at
 * which point each caller puts in its own substitute. No function here keeps state between calls.
 */
#include "proto/rules.hpp"

#include <algorithm>
#include <iterator>

namespace morvek::proto {

namespace utf8 {

// Needs i < s.size(). `len` is at least 1 on return, which keeps callers' loops moving. A
// malformed sequence gives kReplacement with len 1, so only its first byte is consumed and the
// next call starts at the byte after; a genuine U+FFFD in the text has len 3, which is how callers
// tell the two apart.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and bytes above 0xF4 only code points
  // past U+10FFFF, so neither is taken as a lead byte.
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
  // Checks what the lead byte can't rule out: E0 80 80 gives 0, below the 0x800 minimum; F4 90 80
  // 80 gives 0x110000; ED A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  len = need + 1;
  return cp;
}

// Expects a code point up to 0x10FFFF and checks nothing. The lead byte takes the top bits, each
// following byte six more: U+20AC becomes E2 82 AC.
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

bool valid(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (decode(s, i, len) == kReplacement && len == 1) return false;
  }
  return true;
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    const char32_t c = decode(s, i, len);
    if (len == 1 && c == kReplacement) {
      // One bad byte becomes three, so the result can outgrow the reserved size.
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
  // Differences are gathered over the full length instead of returning at the first one, so the
  // loop's length doesn't show where the texts part; volatile keeps its accesses from being
  // optimized away. Only a difference in size returns early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string normalizeID(std::string_view id) {
  std::string out;
  for (char c : id) {
    // Separators and anything else go: "123 456-789" becomes "123456789". The length isn't checked
    // here; that is validID's part.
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

bool validHostKey(std::string_view key) {
  if (key.size() < 32 || key.size() > 128) return false;
  // Printable ASCII without the space. Bytes from 0x80 up fail whether char is signed (negative,
  // so below ' ') or unsigned (above 126).
  return std::all_of(key.begin(), key.end(), [](char ch) { return ch > ' ' && ch < 127; });
}

bool validPw(std::string_view pw) {
  // The limits count bytes, not characters: two characters of two bytes each reach the minimum of
  // 4.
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
    // At most three steps back, as a character has no more than four bytes, and not past `start`.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    std::size_t len;
    char32_t c = utf8::decode(s, begin, len);
    // In "a", space, 0x80 the step back stops at the space, whose length of 1 doesn't reach `end`.
    // Without this test the space would be judged and the stray byte cut off along with it.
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

struct range {
  char32_t lo, hi;
};

// Whether `c` lies in one of `ranges`, which are sorted and do not overlap.
template <std::size_t N>
bool inRanges(char32_t c, const range (&ranges)[N]) {
  // Finds the first range starting beyond `c`; only the one before it can hold `c`. In invisible's
  // table U+0604 and U+0606 both lead back to 0x0600-0x0605, which holds the first and not the
  // second. When `c` precedes all ranges there is no range before it.
  const auto* after = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                       [](char32_t v, const range& r) { return v < r.lo; });
  return after != std::begin(ranges) && c <= std::prev(after)->hi;
}

// Characters that steer how text is laid out or hide in it rather than show:
// C1 controls, the line and paragraph separators and the format characters
// (Unicode category Cf: direction overrides and isolates, zero-width
// spaces and joiners, invisible operators, tags). A name with them could
// read differently on screen from what its sender typed.
bool invisible(char32_t c) {
  static constexpr range kRanges[] = {
      {0x0080, 0x009F}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
      {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},
      {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  return inRanges(c, kRanges);
}

// Characters that are drawn as nothing: Unicode's default ignorable code
// points (among them the Hangul fillers U+115F, U+1160, U+3164 and U+FFA0,
// the variation selectors and the combining grapheme joiner), and the blank
// Braille pattern U+2800, drawn as an empty cell.
bool drawnAsNothing(char32_t c) {
  // Partly overlaps invisible's table, but a character that is here and not there, such as U+3164,
  // stays in the name; it just doesn't count as visible.
  static constexpr range kRanges[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160},
      {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E},
      {0x2060, 0x206F}, {0x2800, 0x2800}, {0x3164, 0x3164}, {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  return inRanges(c, kRanges);
}

// The combining marks (Unicode 14 general category M: Mn, Mc and Me),
// neighbouring runs joined across unassigned code points. A mark is drawn
// on the character before it; on its own it is no name.
bool combiningMark(char32_t c) {
  static constexpr range kRanges[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
      {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
      {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711},
      {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x07FD, 0x07FD}, {0x0816, 0x0819},
      {0x081B, 0x0823}, {0x0825, 0x0827}, {0x0829, 0x082D}, {0x0859, 0x085B}, {0x0898, 0x089F},
      {0x08CA, 0x08E1}, {0x08E3, 0x0903}, {0x093A, 0x093C}, {0x093E, 0x094F}, {0x0951, 0x0957},
      {0x0962, 0x0963}, {0x0981, 0x0983}, {0x09BC, 0x09BC}, {0x09BE, 0x09CD}, {0x09D7, 0x09D7},
      {0x09E2, 0x09E3}, {0x09FE, 0x0A03}, {0x0A3C, 0x0A51}, {0x0A70, 0x0A71}, {0x0A75, 0x0A75},
      {0x0A81, 0x0A83}, {0x0ABC, 0x0ABC}, {0x0ABE, 0x0ACD}, {0x0AE2, 0x0AE3}, {0x0AFA, 0x0B03},
      {0x0B3C, 0x0B3C}, {0x0B3E, 0x0B57}, {0x0B62, 0x0B63}, {0x0B82, 0x0B82}, {0x0BBE, 0x0BCD},
      {0x0BD7, 0x0BD7}, {0x0C00, 0x0C04}, {0x0C3C, 0x0C3C}, {0x0C3E, 0x0C56}, {0x0C62, 0x0C63},
      {0x0C81, 0x0C83}, {0x0CBC, 0x0CBC}, {0x0CBE, 0x0CD6}, {0x0CE2, 0x0CE3}, {0x0D00, 0x0D03},
      {0x0D3B, 0x0D3C}, {0x0D3E, 0x0D4D}, {0x0D57, 0x0D57}, {0x0D62, 0x0D63}, {0x0D81, 0x0D83},
      {0x0DCA, 0x0DDF}, {0x0DF2, 0x0DF3}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
      {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19}, {0x0F35, 0x0F35},
      {0x0F37, 0x0F37}, {0x0F39, 0x0F39}, {0x0F3E, 0x0F3F}, {0x0F71, 0x0F84}, {0x0F86, 0x0F87},
      {0x0F8D, 0x0FBC}, {0x0FC6, 0x0FC6}, {0x102B, 0x103E}, {0x1056, 0x1059}, {0x105E, 0x1060},
      {0x1062, 0x1064}, {0x1067, 0x106D}, {0x1071, 0x1074}, {0x1082, 0x108D}, {0x108F, 0x108F},
      {0x109A, 0x109D}, {0x135D, 0x135F}, {0x1712, 0x1715}, {0x1732, 0x1734}, {0x1752, 0x1753},
      {0x1772, 0x1773}, {0x17B4, 0x17D3}, {0x17DD, 0x17DD}, {0x180B, 0x180D}, {0x180F, 0x180F},
      {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x1920, 0x193B}, {0x1A17, 0x1A1B}, {0x1A55, 0x1A7F},
      {0x1AB0, 0x1B04}, {0x1B34, 0x1B44}, {0x1B6B, 0x1B73}, {0x1B80, 0x1B82}, {0x1BA1, 0x1BAD},
      {0x1BE6, 0x1BF3}, {0x1C24, 0x1C37}, {0x1CD0, 0x1CD2}, {0x1CD4, 0x1CE8}, {0x1CED, 0x1CED},
      {0x1CF4, 0x1CF4}, {0x1CF7, 0x1CF9}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20F0}, {0x2CEF, 0x2CF1},
      {0x2D7F, 0x2D7F}, {0x2DE0, 0x2DFF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xA66F, 0xA672},
      {0xA674, 0xA67D}, {0xA69E, 0xA69F}, {0xA6F0, 0xA6F1}, {0xA802, 0xA802}, {0xA806, 0xA806},
      {0xA80B, 0xA80B}, {0xA823, 0xA827}, {0xA82C, 0xA82C}, {0xA880, 0xA881}, {0xA8B4, 0xA8C5},
      {0xA8E0, 0xA8F1}, {0xA8FF, 0xA8FF}, {0xA926, 0xA92D}, {0xA947, 0xA953}, {0xA980, 0xA983},
      {0xA9B3, 0xA9C0}, {0xA9E5, 0xA9E5}, {0xAA29, 0xAA36}, {0xAA43, 0xAA43}, {0xAA4C, 0xAA4D},
      {0xAA7B, 0xAA7D}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF},
      {0xAAC1, 0xAAC1}, {0xAAEB, 0xAAEF}, {0xAAF5, 0xAAF6}, {0xABE3, 0xABEA}, {0xABEC, 0xABED},
      {0xFB1E, 0xFB1E}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0x101FD, 0x101FD}, {0x102E0, 0x102E0},
      {0x10376, 0x1037A}, {0x10A01, 0x10A0F}, {0x10A38, 0x10A3F}, {0x10AE5, 0x10AE6},
      {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85},
      {0x11000, 0x11002}, {0x11038, 0x11046}, {0x11070, 0x11070}, {0x11073, 0x11074},
      {0x1107F, 0x11082}, {0x110B0, 0x110BA}, {0x110C2, 0x110C2}, {0x11100, 0x11102},
      {0x11127, 0x11134}, {0x11145, 0x11146}, {0x11173, 0x11173}, {0x11180, 0x11182},
      {0x111B3, 0x111C0}, {0x111C9, 0x111CC}, {0x111CE, 0x111CF}, {0x1122C, 0x11237},
      {0x1123E, 0x1123E}, {0x112DF, 0x112EA}, {0x11300, 0x11303}, {0x1133B, 0x1133C},
      {0x1133E, 0x1134D}, {0x11357, 0x11357}, {0x11362, 0x11374}, {0x11435, 0x11446},
      {0x1145E, 0x1145E}, {0x114B0, 0x114C3}, {0x115AF, 0x115C0}, {0x115DC, 0x115DD},
      {0x11630, 0x11640}, {0x116AB, 0x116B7}, {0x1171D, 0x1172B}, {0x1182C, 0x1183A},
      {0x11930, 0x1193E}, {0x11940, 0x11940}, {0x11942, 0x11943}, {0x119D1, 0x119E0},
      {0x119E4, 0x119E4}, {0x11A01, 0x11A0A}, {0x11A33, 0x11A39}, {0x11A3B, 0x11A3E},
      {0x11A47, 0x11A47}, {0x11A51, 0x11A5B}, {0x11A8A, 0x11A99}, {0x11C2F, 0x11C3F},
      {0x11C92, 0x11CB6}, {0x11D31, 0x11D45}, {0x11D47, 0x11D47}, {0x11D8A, 0x11D97},
      {0x11EF3, 0x11EF6}, {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36}, {0x16F4F, 0x16F4F},
      {0x16F51, 0x16F92}, {0x16FE4, 0x16FF1}, {0x1BC9D, 0x1BC9E}, {0x1CF00, 0x1CF46},
      {0x1D165, 0x1D169}, {0x1D16D, 0x1D172}, {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B},
      {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244}, {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C},
      {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84}, {0x1DA9B, 0x1DAAF}, {0x1E000, 0x1E02A},
      {0x1E130, 0x1E136}, {0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6},
      {0x1E944, 0x1E94A}, {0xE0100, 0xE01EF},
  };
  return inRanges(c, kRanges);
}

// Whether `c` shows something of its own when drawn.
bool visible(char32_t c) {
  return !(c < 32 || c == 127 || utf8::isSpace(c) || invisible(c) || drawnAsNothing(c) ||
           combiningMark(c));
}

// The name cleaned, or nothing when none of it would show.
std::string shownName(std::string_view name) {
  std::string shown;
  for (std::size_t i = 0, len = 0; i < name.size(); i += len) {
    const char32_t c = utf8::decode(name, i, len);
    // Dropped, not turned into spaces: "a", tab, "b" becomes "ab". This comes before trimming so
    // that a space hidden behind a zero-width character at either end is still trimmed.
    if (c < 32 || c == 127 || invisible(c)) continue;
    // Re-encoding turns malformed bytes into U+FFFD, so the later passes see only valid UTF-8.
    utf8::append(shown, c);
  }
  const std::string_view s = trimSpace(shown);
  std::string out;
  bool seen = false;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    // decode must stand left of ||: it sets `len`, and with `seen` first it would be skipped once
    // `seen` is true, leaving the length of an earlier character.
    seen = visible(utf8::decode(s, i, len)) || seen;
    out.append(s.substr(i, len));
    // Tested after a whole character is added, so none is split and the result can run to 43
    // bytes: 39 and then a character of four.
    if (out.size() >= 40) break;
  }
  // `seen` covers only the part kept: a name whose first 40 bytes are all combining marks comes
  // out empty even if letters follow.
  if (!seen) out.clear();
  return out;
}

}  // namespace

std::string cleanName(std::string_view name) {
  std::string out = shownName(name);
  if (out.empty()) return "Komputer";
  return out;
}

// The fallback is returned as given, without the cleaning that `name` gets.
std::string displayName(std::string_view name, std::string_view fallback) {
  std::string out = shownName(name);
  if (out.empty()) return std::string(fallback);
  return out;
}

}  // namespace morvek::proto
