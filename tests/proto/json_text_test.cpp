#include "proto/json_text.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace morvek::proto::json {
namespace {

TEST(JsonText, StringEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(JsonText, NumbersInShortestRoundTripForm) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0.5, "0.5"},        {1, "1"},           {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},      {1e-6, "0.000001"},
      {1e-7, "1e-7"},      {1e21, "1e+21"},    {123456789, "123456789"},
      {0.0009765625, "0.0009765625"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendNumber(out, c.in));
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonText, NonFiniteNumbersAreRefused) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(appendNumber(out, v));
    EXPECT_EQ(out, "x");
  }
}

// The text of the one string that `json` holds, as parsed.
std::string parsedString(const std::string& json) {
  boost::json::value v;
  if (!parse(json, v) || !v.is_string()) return "<not a string>";
  return std::string(std::string_view(v.get_string()));
}

TEST(JsonParse, UnpairedSurrogateEscapesStandForReplacement) {
  const std::string r = "\xef\xbf\xbd";
  const std::string grin = "\xf0\x9f\x98\x80";  // U+1F600, \ud83d\ude00
  const struct {
    const char* in;  // the string's JSON text, without quotes
    std::string out;
  } cases[] = {
      {R"(\ud800)", r},                          // lone high
      {R"(\udc00)", r},                          // lone low
      {R"(\udfff\udbff)", r + r},                // reversed pair
      {R"(\ud83d\ude00)", grin},                 // a pair is kept
      {R"(\uD83D\uDE00)", grin},
      {R"(\ud800\ud83d\ude00)", r + grin},       // lone high, then a pair
      {R"(\ud83d\ude00\ude00)", grin + r},       // a pair, then a lone low
      {R"(a\ud800)", "a" + r},                   // at the end
      {R"(\ud800b)", r + "b"},
      {R"(\ud800\n)", r + "\n"},                 // before another escape
      {R"(\ud800\u0041)", r + "A"},
      {R"(\ud800\\udc00)", r + "\\udc00"},      // before an escaped backslash
      {R"(\\ud800)", "\\ud800"},                 // an escaped backslash, then text
      {R"(\\\ud800)", "\\" + r},                 // an escaped backslash, then a lone half
      {R"(\\\\ud800)", "\\\\ud800"},
      {R"(\"\ud800\")", "\"" + r + "\""},
      {R"(\ufffd\u00e9)", r + "\xc3\xa9"},       // ordinary escapes unchanged
      {"\\ud800\xed\xb0\x80", r + "\xed\xb0\x80"},  // an encoded low half is not an escape
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsedString(std::string("\"") + c.in + "\""), c.out) << c.in;
  }
}

TEST(JsonParse, SurrogateEscapesInKeysAndStructure) {
  boost::json::value v;
  ASSERT_TRUE(parse(R"({"a\ud800":["\udc00",{"\udc00\ud800":"\ud800"}],"b":"\\ud800"})", v));
  const std::string r = "\xef\xbf\xbd";
  const auto& o = v.as_object();
  ASSERT_TRUE(o.contains("a" + r));
  const auto& inner = o.at("a" + r).as_array();
  EXPECT_EQ(inner.at(0).as_string(), r);
  EXPECT_EQ(inner.at(1).as_object().at(r + r).as_string(), r);
  EXPECT_EQ(o.at("b").as_string(), "\\ud800");
}

// Parsed for a reader that must know whether text was valid, a lone half
// becomes a byte that is no UTF-8: readText still gives U+FFFD for it, and
// says the text was not valid. Pairs and other escapes are as before.
TEST(JsonParse, LoneHalvesAsInvalidBytes) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    const char* in;      // the string's JSON text, without quotes
    std::string parsed;  // as parsed
    std::string text;    // as readText gives it
    bool valid;
  } cases[] = {
      {R"(a\ud800b)", "a\xff" "b", "a" + r + "b", false},
      {R"(\udc00)", "\xff", r, false},
      {R"(\ude00\ud83d)", "\xff\xff", r + r, false},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {R"(\ufffd)", r, r, true},
      {"a\xc3\xa9", "a\xc3\xa9", "a\xc3\xa9", true},
      {"a\xc3", "a\xc3", "a" + r, false},  // raw invalid UTF-8, as with either way of parsing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    boost::json::value v;
    ASSERT_TRUE(parse(std::string("\"") + c.in + "\"", v, LoneHalf::invalidByte));
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(std::string(std::string_view(v.get_string())), c.parsed);
    std::string text;
    bool valid = !c.valid;
    ASSERT_TRUE(readText(v, text, valid));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(valid, c.valid);
  }
  boost::json::value v;
  ASSERT_TRUE(parse(R"({"k\ud800":1})", v, LoneHalf::invalidByte));
  EXPECT_TRUE(v.as_object().contains("k\xff"));
  for (const char* bad : {R"({\ud800:1})", R"(\ud800)", R"("\ud800)"}) {
    EXPECT_FALSE(parse(bad, v, LoneHalf::invalidByte)) << bad;
  }
}

// Mending lone halves never makes invalid text valid.
TEST(JsonParse, InvalidTextStaysInvalid) {
  const char* cases[] = {
      R"("\ud80")",            // short escapes
      R"("\ud80g")",
      R"("\ud800\u")",
      R"("\ud800\x")",         // an unknown escape after a lone half
      R"({\ud800:1})",         // escapes outside strings
      R"(\ud800)",
      R"(["\ud800"] \udc00)",
      R"("\ud800)",            // unterminated
  };
  for (const char* c : cases) {
    boost::json::value v;
    EXPECT_FALSE(parse(c, v)) << c;
  }
}

}  // namespace
}  // namespace morvek::proto::json
