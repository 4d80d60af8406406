#include "proto/rules.hpp"

#include <string>

#include <gtest/gtest.h>

namespace morvek::proto {
namespace {

TEST(Rules, NormalizeIDKeepsOnlyAsciiDigits) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"123 456 789", "123456789"},
      {"123-456-789", "123456789"},
      {"abc", ""},
      {"", ""},
      {"\xd9\xa1\xd9\xa2", ""},  // Arabic-Indic digits are not ASCII digits
      {"1234567890123", "1234567890123"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeID(c.in), c.out) << c.in;
}

TEST(Rules, ValidID) {
  EXPECT_TRUE(validID("000000000"));
  EXPECT_TRUE(validID("987654321"));
  EXPECT_FALSE(validID(""));
  EXPECT_FALSE(validID("12345678"));
  EXPECT_FALSE(validID("1234567890"));
  EXPECT_FALSE(validID("12345678a"));
  EXPECT_FALSE(validID("123 45678"));
}

// Unicode white space goes at both ends; invalid bytes are never white
// space, also when they stand next to it.
TEST(Rules, TrimSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" a b ", "a b"},
      {"\xe3\x80\x80x\xc2\xa0", "x"},                 // U+3000, U+00A0
      {"\xe2\x80\x8ax\xe2\x80\xa9\xc2\x85", "x"},     // U+200A, U+2029, U+0085
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},             // U+200B is not white space
      {"\xa0x\xa0", "\xa0x\xa0"},                     // a lone byte 0xA0 is not U+00A0
      {" x\x80\xe3\x80\x80", "x\x80"},                // a stray byte before a wide space
      {"x\xe3\x80", "x\xe3\x80"},                     // a cut-off character at the end
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {" \xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(Rules, ValidPw) {
  const struct {
    std::string pw;
    bool ok;
  } cases[] = {
      {"abc", false},
      {"abcd", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"ab\tcd", false},
      {"abc\x7f", false},
      {"ab cd", true},
      {" abc", true},
      {"p\xc3\xa4ss", true},            // non-ASCII letters
      {"ab\xff\xfe", true},             // invalid bytes count as U+FFFD
      {"\xc2\x85xyz", true},            // U+0085 is above 32 and not 127
      {std::string(21, '\0'), false},
      {std::string(21, '\xe2') , true}, // 21 stray lead bytes, each U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(validPw(c.pw), c.ok) << c.pw;
  // 3-byte characters: 22 of them are 66 bytes, over the limit.
  std::string wide;
  for (int i = 0; i < 22; ++i) wide += "\xe2\x82\xac";
  EXPECT_FALSE(validPw(wide));
  EXPECT_TRUE(validPw(wide.substr(0, 63)));
}

TEST(Rules, PwMatch) {
  EXPECT_TRUE(pwMatch("secret", "secret"));
  EXPECT_TRUE(pwMatch("", ""));
  EXPECT_FALSE(pwMatch("secret", "Secret"));
  EXPECT_FALSE(pwMatch("secret", "secret "));
  EXPECT_FALSE(pwMatch(" secret", "secret"));
  EXPECT_FALSE(pwMatch("secret", ""));
}

TEST(Rules, CleanName) {
  std::string threeByte;
  for (int i = 0; i < 20; ++i) threeByte += "\xe2\x82\xac";  // U+20AC
  std::string fourteen;
  for (int i = 0; i < 14; ++i) fourteen += "\xe2\x82\xac";

  const struct {
    std::string in, out;
  } cases[] = {
      {"", "Komputer"},
      {"   ", "Komputer"},
      {"\x01\x02\x1f\x7f", "Komputer"},
      {"  Laptop Budi \t\n", "Laptop Budi"},
      {"\xe3\x80\x80Kantor\xc2\xa0", "Kantor"},  // ideographic and no-break spaces
      {"a\tb\nc", "abc"},                        // control characters inside are dropped
      {std::string(50, 'x'), std::string(40, 'x')},
      {threeByte, fourteen},                     // cut after 42 bytes
      {"ab\xff" "cd", "ab\xef\xbf\xbd" "cd"},    // invalid byte becomes U+FFFD
      {std::string(39, 'y') + " z", std::string(39, 'y') + " "},  // no trim after the cut
      // Layout and invisible characters: a right-to-left override that would
      // show "Budi\u202Eexe.gnp" as "Budigpn.exe", zero-width space and
      // joiner, word joiner, byte order mark, C1 control, tag characters.
      {"Budi\u202Eexe.gnp", "Budiexe.gnp"},
      {"Ad\u200Bmin\u200D\u2060\uFEFF", "Admin"},
      {"\u2067Kantor\u2069 \u200E", "Kantor"},               // trimmed after the removal
      {"a\u0085b\u00ADc", "abc"},
      {"x\U000E0041\U000E007Fy", "xy"},
      {"\u200B\u202E", "Komputer"},
      {"\u05D0\u05D1 Caf\u00E9 \u4E2D", "\u05D0\u05D1 Caf\u00E9 \u4E2D"},  // visible scripts stay
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.out) << c.in;
}

// Names that show nothing: blank-looking characters (Hangul fillers, the
// blank Braille pattern, spaces of every width, characters that are ignored
// when drawn) and combining marks with no letter to sit on. Each counts as
// no name at all, alone, repeated, or mixed with spaces; a single visible
// character keeps the name as it was.
TEST(Rules, CleanNameOfNamesThatShowNothing) {
  const std::string blanks[] = {
      "\u3164",      // Hangul filler
      "\u115F",      // Hangul choseong filler
      "\u1160",      // Hangul jungseong filler
      "\uFFA0",      // halfwidth Hangul filler
      "\u2800",      // Braille pattern blank
      "\u00A0",      // no-break space
      "\u2000", "\u2003", "\u2007", "\u200A",  // spaces of set widths
      "\u202F", "\u205F", "\u3000",            // narrow no-break, math, ideographic
      "\uFEFF",      // byte order mark
      "\u200B",      // zero-width space
      "\u034F",      // combining grapheme joiner
      "\u17B4", "\u17B5",  // Khmer inherent vowels
      "\u180B",      // Mongolian variation selector
      "\uFE0F",      // variation selector 16
      "\U000E0100",  // variation selector 17
      "\uFFF0",      // unassigned, ignored when drawn
      "\u0301",      // combining acute accent
      "\u20DD",      // combining enclosing circle
      "\u0489",      // combining Cyrillic millions sign
      "\u064B",      // Arabic fathatan
      "\u0E31",      // Thai mai han-akat
      "\U0001D167",  // musical symbol combining tremolo
      "\U00016FE4",  // Khitan filler (a mark)
  };
  for (const auto& b : blanks) {
    for (const std::string& name : {b, b + b + b, " " + b + " " + b + "\t", "\u3000" + b + "\u00A0"}) {
      EXPECT_EQ(cleanName(name), "Komputer") << name;
    }
  }
  const struct {
    std::string in, out;
  } cases[] = {
      // Marks stacked with no base, alone and on a filler or a space.
      {"\u0300\u0316\u0340\u0341\u0358\u035C\u0361", "Komputer"},
      {"\u3164\u0301\u0302\u0303\u0304", "Komputer"},
      {" \u0336\u0336\u0336 ", "Komputer"},
      {"\u2800\u115F\u1160\u3164\uFFA0\u200B\u2060\uFE0F\u0301", "Komputer"},
      // Blank until the cut: the 40 bytes kept show nothing.
      {std::string("\u3164\u3164\u3164\u3164\u3164\u3164\u3164\u3164\u3164\u3164"
                   "\u3164\u3164\u3164\u3164") + "Budi",
       "Komputer"},
      // One visible character keeps the name, blanks and all.
      {"a", "a"},
      {"\u3164a\u3164", "\u3164a\u3164"},
      {"\u2800\u2801", "\u2800\u2801"},  // a Braille pattern with a dot
      {"\u0301e", "\u0301e"},
      {"e\u0301\u0301", "e\u0301\u0301"},
      {"\u115F\u1161", "\u115F\u1161"},  // a filler and a vowel make a syllable
      {"\u4E2D", "\u4E2D"},
      {"\U0001F600", "\U0001F600"},
      {"_", "_"},
      {"\u00A0.\u00A0", "."},
      {"ab\xff", "ab\xef\xbf\xbd"},  // U+FFFD shows
      {"\uE000", "\uE000"},          // a private character shows as a box at least
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.out) << c.in;
}

// Where a name is shown to this computer's user, a name that shows nothing
// is no name: the caller's word for someone takes its place, whatever made
// it blank.
TEST(Rules, DisplayNameFallsBackWhenNothingShows) {
  const struct {
    std::string in, fallback, out;
  } cases[] = {
      {"", "Seseorang", "Seseorang"},
      {"   ", "seseorang", "seseorang"},
      {"\x01\x02\x7f", "Seseorang", "Seseorang"},
      {"\u200B\u202E", "Seseorang", "Seseorang"},
      {"\u3164", "Seseorang", "Seseorang"},
      {"\u3164\u3164 \u2800", "seseorang", "seseorang"},
      {"\u0301\u0301\u0301\u0301", "Seseorang", "Seseorang"},
      {"\uFFA0\u115F\u1160", "Seseorang", "Seseorang"},
      // Names that show are cleaned as cleanName cleans them.
      {"  Laptop Budi \t", "Seseorang", "Laptop Budi"},
      {"Budi\u202Eexe.gnp", "Seseorang", "Budiexe.gnp"},
      {"\u3164B", "Seseorang", "\u3164B"},
      {"Komputer", "Seseorang", "Komputer"},
      {std::string(50, 'x'), "Seseorang", std::string(40, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(displayName(c.in, c.fallback), c.out) << c.in;
}

TEST(Rules, CleanNameCutCanReachFortyThreeBytes) {
  // 39 ASCII bytes then a 4-byte character: the cut comes after it.
  const std::string name = std::string(39, 'a') + "\xf0\x9f\x98\x80" + "tail";
  const std::string out = cleanName(name);
  EXPECT_EQ(out.size(), 43u);
  EXPECT_EQ(out, std::string(39, 'a') + "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace morvek::proto
