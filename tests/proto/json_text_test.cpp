#include "proto/json_text.hpp"

#include <cmath>
#include <limits>
#include <string>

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

}  // namespace
}  // namespace morvek::proto::json
