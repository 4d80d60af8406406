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
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.out) << c.in;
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
