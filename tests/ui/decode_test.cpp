// Request decoding, the frame number of a frame request, and the JSON text
// of the answers.
#include <limits>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "ui/decode.hpp"
#include "ui/http.hpp"

namespace morvek::ui {
namespace {

TEST(Decode, Records) {
  auto c = decodeConnect(R"({"id":"123 456 789","password":"rahasia","x":[1,{"y":2}]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "123 456 789");
  EXPECT_EQ(c->Password, "rahasia");

  // Keys regardless of case (long s and Kelvin sign fold too), the last of
  // two wins, null leaves the zero value.
  auto p = decodePassword("{\"PASSWORD\":\"a\",\"pa\xC5\xBF\x73word\":\"b\",\"Generate\":true}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Password, "b");
  EXPECT_TRUE(p->Generate);
  p = decodePassword(R"({"password":null,"generate":null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Password, "");
  EXPECT_FALSE(p->Generate);

  auto s = decodeServer(R"({"host":"192.168.1.20","port":9000,"runServer":true})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, "192.168.1.20");
  EXPECT_EQ(s->Port, 9000);
  EXPECT_TRUE(s->RunServer);

  // Invalid UTF-8 in a text becomes U+FFFD.
  c = decodeConnect("{\"id\":\"1\xFF\"}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "1\xEF\xBF\xBD");

  // A lone surrogate escape stands for U+FFFD; the rest of the record stays.
  c = decodeConnect(R"({"id":"\ud800x","password":"ab\udc00cd"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "\xEF\xBF\xBDx");
  EXPECT_EQ(c->Password, "ab\xEF\xBF\xBD" "cd");

  // A null body is a fresh record.
  EXPECT_TRUE(decodeServer("null"));
}

// Whether the password came as valid UTF-8 text, for connect and password
// bodies alike; the other fields are read as before.
TEST(Decode, PasswordValidOnlyForUTF8Text) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string body;
    bool valid;
    std::string password;
  } cases[] = {
      {R"({"password":"rahasia"})", true, "rahasia"},
      {R"({"password":"kat\u00e9 \ud83d\ude00"})", true, "kat\xc3\xa9 \xf0\x9f\x98\x80"},
      {R"({"password":"a\ufffdb"})", true, "a" + r + "b"},
      {R"({"password":null})", true, ""},
      {R"({"id":"\ud800","password":"ok"})", true, "ok"},  // only the password counts
      {"{\"password\":\"a\xff" "b\"}", false, "a" + r + "b"},
      {"{\"password\":\"a\xe2\x82\"}", false, "a" + r + r},
      {R"({"password":"a\ud800b"})", false, "a" + r + "b"},
      {R"({"PASSWORD":"\udfff"})", false, r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto conn = decodeConnect(c.body);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->PasswordValid, c.valid);
    EXPECT_EQ(conn->Password, c.password);
    const auto pw = decodePassword(c.body);
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->PasswordValid, c.valid);
    EXPECT_EQ(pw->Password, c.password);
  }
  // A lone half in another field is still U+FFFD there.
  const auto conn = decodeConnect(R"({"id":"1\ud800"})");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->ID, "1" + r);
}

TEST(Decode, Failures) {
  const char* bad[] = {
      "", " ", "{", "}", "[]", "\"x\"", "1", "true", "{\"port\":1.5}", "{\"port\":1e2}",
      "{\"port\":9223372036854775808}", "{\"port\":\"80\"}", "{\"runServer\":1}",
      "{\"host\":{}}", "{\"host\":\"a\",}", "{'host':'a'}", "nul",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(decodeServer(b));
  }
  EXPECT_FALSE(decodePassword(R"({"generate":"true"})"));
  EXPECT_FALSE(decodeConnect(R"({"password":1234})"));
}

TEST(Decode, FirstValueOnly) {
  struct row {
    std::string body;
    bool complete;
    std::optional<std::size_t> length;
  };
  const row rows[] = {
      {"{} rest", true, 2},
      {"  {\"a\":1}{\"b\":2}", true, 9},
      {"{\"a\":1", true, std::nullopt},
      {"{\"a\":1", false, std::nullopt},
      {"{\"a\":1} x", false, 7},
      {"12", true, 2},
      {"12", false, std::nullopt},  // a number cut at the limit may go on
      {"null garbage", true, 4},
      {"", true, std::nullopt},
      {"[\"]\\\"}\", {\"a\":[1]}] tail", true, 19},
      {"\"x\\\"y\"z", true, 6},
      {"\"open", true, std::nullopt},
      {"[1,2", true, std::nullopt},
      {"]", true, std::nullopt},
      {"{]", true, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(firstValue(r.body, r.complete), r.length);
  }
  EXPECT_TRUE(decodeConnect("{\"id\":\"1\"} {broken", true));
  EXPECT_FALSE(decodeConnect("{\"id\":\"1\"", false));
}

TEST(Decode, FrameAfter) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct row {
    std::string query;
    std::uint64_t after;
  };
  const row rows[] = {
      {"", 0},
      {"after=", 0},
      {"after=17", 17},
      {"x=1&after=42&after=7", 42},
      {"after=abc", 0},
      {"after=-1", 0},
      {"after=+5", 0},
      {"after=1.5", 0},
      {"after=%31%32", 12},
      {"after=%3", 0},
      {"after=%zz&after=9", 9},
      {"after=18446744073709551615", kMax},
      {"after=18446744073709551616", kMax},
      {"after=123456789012345678901234", kMax},
      {"after=0000000000000000000000000005", 5},
      {"after", 0},
      {"before=3", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    EXPECT_EQ(frameAfter(r.query), r.after);
  }
}

TEST(Answers, JSONText) {
  boost::json::object v;
  v["password"] = "<b>&</b>";
  v["ok"] = true;
  v["name"] = "Budi";
  v["n"] = 5;
  EXPECT_EQ(encodeJSON(v),
            R"({"n":5,"name":"Budi","ok":true,"password":"\u003cb\u003e\u0026\u003c/b\u003e"})");
}

}  // namespace
}  // namespace morvek::ui
