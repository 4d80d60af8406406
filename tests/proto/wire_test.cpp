#include "proto/wire.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace morvek::proto {
namespace {

TEST(Wire, EncodingOrderAndOmissions) {
  EXPECT_EQ(mustJSON(msgOf("ping")), R"({"t":"ping"})");
  EXPECT_EQ(mustJSON(wire{}), R"({"t":""})");

  wire hostOk = msgOf("ok");
  hostOk.Role = "host";
  EXPECT_EQ(mustJSON(hostOk), R"({"t":"ok","role":"host"})");

  wire viewerOk = msgOf("ok");
  viewerOk.Role = "viewer";
  viewerOk.Name = "Kantor";
  EXPECT_EQ(mustJSON(viewerOk), R"({"t":"ok","name":"Kantor","role":"viewer"})");

  wire all{"input", "123456789", "pw", "n", "m", "r", "key", 0.25, 1, "right", -120, 13, true, true,
           "k<"};
  EXPECT_EQ(mustJSON(all),
            R"({"t":"input","id":"123456789","pw":"pw","name":"n","msg":"m","role":"r","a":"key",)"
            R"("x":0.25,"y":1,"b":"right","d":-120,"vk":13,"down":true,"ext":true,"key":"k\u003c"})");

  EXPECT_EQ(mustJSON(errOf("a<b")), R"({"t":"err","msg":"a\u003cb"})");
}

TEST(Wire, UnencodableRecordGivesFallback) {
  wire w = msgOf("input");
  w.X = std::numeric_limits<double>::quiet_NaN();
  const std::string out = mustJSON(w);
  EXPECT_EQ(out, R"({"t":"err","msg":"json"})");
  EXPECT_EQ(out.size(), 24u);
}

TEST(Wire, DecodeRoundTrip) {
  wire w{"input", "123456789", "p w<", "Name", "", "", "wheel", 0.125, 0.875, "middle", -240, 0, false, true,
         "0123456789abcdef"};
  const auto back = decodeWire(mustJSON(w));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
}

TEST(Wire, DecodeMatchesKeysWithoutCase) {
  const auto w = decodeWire(R"({"T":"reg","ID":"123456789","Pw":"abcd","NAME":"x","Vk":65,"DOWN":true})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->T, "reg");
  EXPECT_EQ(w->ID, "123456789");
  EXPECT_EQ(w->Pw, "abcd");
  EXPECT_EQ(w->Name, "x");
  EXPECT_EQ(w->Vk, 65);
  EXPECT_TRUE(w->Down);
}

// Keys match their fields by the same rule as the settings file's keys:
// without regard to letter case, where the long s (U+017F) is an "s" and the
// Kelvin sign (U+212A) a "k", and no other non-ASCII character is a letter.
TEST(Wire, DecodeKeyMatchingTable) {
  const auto with = [](auto field, auto value) {
    wire w = msgOf("x");
    w.*field = value;
    return w;
  };
  const wire none = msgOf("x");
  const std::string longS = "\xc5\xbf", kelvin = "\xe2\x84\xaa";
  const struct {
    std::string key;
    const char* value;
    wire want;
  } cases[] = {
      {"msg", R"("v")", with(&wire::Msg, std::string("v"))},
      {"MsG", R"("v")", with(&wire::Msg, std::string("v"))},
      {"m" + longS + "g", R"("v")", with(&wire::Msg, std::string("v"))},
      {"M" + longS + "G", R"("v")", with(&wire::Msg, std::string("v"))},
      {R"(m\u017Fg)", R"("v")", with(&wire::Msg, std::string("v"))},  // as an escape
      {"v" + kelvin, "65", with(&wire::Vk, std::int64_t{65})},
      {"V" + kelvin, "65", with(&wire::Vk, std::int64_t{65})},
      {R"(\u0056\u212a)", "65", with(&wire::Vk, std::int64_t{65})},
      {"DOWN", "true", with(&wire::Down, true)},
      {kelvin + "EY", R"("v")", with(&wire::Key, std::string("v"))},
      {"ms", R"("v")", none},                       // a prefix
      {"msgs", R"("v")", none},                     // longer
      {"msg ", R"("v")", none},
      {"m\xd1\x95g", R"("v")", none},               // Cyrillic dze looks like s
      {"\xc4\xb1" "d", R"("v")", none},             // dotless i
      {"\xc4\xb0" "D", R"("v")", none},             // capital I with dot
      {"\xef\xbd\x89\xef\xbd\x84", R"("v")", none}, // fullwidth id
      {"m\xffg", R"("v")", none},                   // an invalid byte
      {"v" + kelvin + kelvin, "65", none},
      {"keys", R"("v")", none},
      {"\xc3\x9f", R"("v")", none},                 // sharp s is not "s"
  };
  for (const auto& c : cases) {
    const std::string json = R"({"t":"x",")" + c.key + "\":" + c.value + "}";
    const auto w = decodeWire(json);
    ASSERT_TRUE(w) << json;
    EXPECT_EQ(*w, c.want) << json;
  }
}

TEST(Wire, DecodeAcceptsAndIgnores) {
  const struct {
    const char* json;
    const char* t;
  } cases[] = {
      {R"({})", ""},                                  // no "t": an empty type
      {R"({"t":"ping","extra":[1,{"deep":true}]})", "ping"},  // unknown keys ignored
      {R"({"t":"ping","x":null,"d":null})", "ping"},  // null leaves the field empty
      {R"( {"t" : "ping"} )", "ping"},                // white space around
      {R"({"t":"a","t":"b"})", "b"},                  // the last duplicate wins
      {R"({"t":"x","d":-0})", "x"},
  };
  for (const auto& c : cases) {
    const auto w = decodeWire(std::string_view(c.json));
    ASSERT_TRUE(w) << c.json;
    EXPECT_EQ(w->T, c.t) << c.json;
  }
}

TEST(Wire, DecodeRejects) {
  const char* cases[] = {
      "",                          // empty payload
      "[]",                        // not an object
      "\"ping\"",
      "42",
      "{\"t\":\"ping\"",           // truncated
      "{\"t\":\"ping\"}{}",        // trailing data
      "{\"t\":5}",                 // number for a text field
      "{\"x\":\"0.5\"}",           // text for a number
      "{\"d\":1.5}",               // fraction for an integer
      "{\"vk\":1.0}",
      "{\"vk\":1e2}",
      "{\"d\":9223372036854775808}",  // beyond 64 bits
      "{\"x\":1e400}",             // beyond a double
      "{\"down\":1}",              // number for a bool
      "{\"ext\":\"true\"}",
      "{\"name\":{}}",
      "{\"key\":12}",
      "{\"t\":\"\\ud80\"}",        // a short escape
      "{\"t\":\"\\ud800\",\"d\":1.5}",  // a lone half mends no other fault
  };
  for (const char* c : cases) EXPECT_FALSE(decodeWire(std::string_view(c))) << c;
}

// An unpaired surrogate escape is valid JSON and stands for U+FFFD; the
// record keeps every other value.
TEST(Wire, DecodeTakesLoneSurrogatesAsReplacement) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    const char* name;  // the JSON text of "name", without quotes
    std::string want;
  } cases[] = {
      {R"(a\ud800b)", "a" + r + "b"},                 // lone high
      {R"(\udc00)", r},                               // lone low
      {R"(\udc00\ud800)", r + r},                     // reversed pair
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},        // a pair is one character
      {R"(x\uDBFF)", "x" + r},                        // high at the end
      {R"(\\ud800)", "\\ud800"},                      // an escaped backslash, then text
  };
  for (const auto& c : cases) {
    const std::string json =
        std::string(R"({"t":"conn","id":"123456789","name":")") + c.name + R"(","pw":"abcd"})";
    const auto w = decodeWire(json);
    ASSERT_TRUE(w) << json;
    wire want = msgOf("conn");
    want.ID = "123456789";
    want.Name = c.want;
    want.Pw = "abcd";
    EXPECT_EQ(*w, want) << json;
  }
  // In keys: a lone half makes a key that names no field, and is ignored.
  const auto w = decodeWire(R"({"t":"ping","n\ud800ame":"x","\udc00":1,"name\udbff":true})");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, msgOf("ping"));
}

TEST(Wire, DecodeReplacesInvalidUtf8) {
  const auto w = decodeWire(std::string_view("{\"name\":\"a\xff" "b\"}"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Name, "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace morvek::proto
