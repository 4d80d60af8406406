#include "proto/messages.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "proto/framing.hpp"

namespace morvek::proto {

// Types in failure messages by their names.
void PrintTo(MsgType t, std::ostream* os) {
  *os << (t == MsgType::unknown ? std::string_view("(unknown)") : typeName(t));
}

namespace {

// Every record a side sends, as its exact text on the wire (the text the same
// record had when it was assembled by hand from msgOf and its fields), and
// the type the receiving side reads back from that text.
TEST(Messages, BuildersWriteTheProtocolText) {
  wire key;
  key.T = "stale";
  key.A = "key";
  key.Vk = 13;
  key.Down = true;
  key.Ext = true;
  wire wheel;
  wheel.A = "wheel";
  wheel.X = 0.5;
  wheel.Y = 0.25;
  wheel.D = -120;

  const struct {
    wire built;
    const char* text;
    MsgType type;
  } cases[] = {
      {records::reg("123456789", "abcd", "Kantor"),
       R"({"t":"reg","id":"123456789","pw":"abcd","name":"Kantor"})", MsgType::reg},
      {records::conn("987654321", "p w<", "Budi"),
       R"({"t":"conn","id":"987654321","pw":"p w\u003c","name":"Budi"})", MsgType::conn},
      {records::reg("123456789", "abcd", ""), R"({"t":"reg","id":"123456789","pw":"abcd"})",
       MsgType::reg},
      // A host's "reg" with its host key, which goes last.
      {records::reg("123456789", "abcd", "Kantor",
                    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"),
       R"({"t":"reg","id":"123456789","pw":"abcd","name":"Kantor",)"
       R"("key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})",
       MsgType::reg},
      {records::okHost(), R"({"t":"ok","role":"host"})", MsgType::ok},
      {records::okViewer("Kantor"), R"({"t":"ok","name":"Kantor","role":"viewer"})", MsgType::ok},
      {records::err("Password salah"), R"({"t":"err","msg":"Password salah"})", MsgType::err},
      {records::err(std::string(kErrIDTaken)), R"({"t":"err","msg":"id-taken"})", MsgType::err},
      {records::wait(), R"({"t":"wait"})", MsgType::wait},
      {records::ask("Budi"), R"({"t":"ask","name":"Budi"})", MsgType::ask},
      {records::ask("a&b"), R"({"t":"ask","name":"a\u0026b"})", MsgType::ask},
      {records::peer("Budi"), R"({"t":"peer","name":"Budi"})", MsgType::peer},
      {records::allow(), R"({"t":"allow"})", MsgType::allow},
      {records::deny(), R"({"t":"deny"})", MsgType::deny},
      {records::kick(), R"({"t":"kick"})", MsgType::kick},
      {records::clear(), R"({"t":"clear"})", MsgType::clear},
      {records::bye(), R"({"t":"bye"})", MsgType::bye},
      {records::ping(), R"({"t":"ping"})", MsgType::ping},
      {records::pong(), R"({"t":"pong"})", MsgType::pong},
      {records::pw("rahasia1"), R"({"t":"pw","pw":"rahasia1"})", MsgType::pw},
      {records::input(key), R"({"t":"input","a":"key","vk":13,"down":true,"ext":true})",
       MsgType::input},
      {records::input(wheel), R"({"t":"input","a":"wheel","x":0.5,"y":0.25,"d":-120})",
       MsgType::input},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mustJSON(c.built), c.text);
    const auto back = decodeMessage(std::string_view(c.text));
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->type, c.type) << c.text;
    EXPECT_EQ(back->w, c.built) << c.text;
  }
}

// The type is the exact text of "t"; the key "t" itself matches without
// regard to case, as every key of a record does.
TEST(Messages, DecodeReadsTheType) {
  const struct {
    const char* json;
    MsgType type;
  } cases[] = {
      {R"({"t":"reg"})", MsgType::reg},
      {R"({"t":"conn"})", MsgType::conn},
      {R"({"t":"ok"})", MsgType::ok},
      {R"({"t":"err"})", MsgType::err},
      {R"({"t":"wait"})", MsgType::wait},
      {R"({"t":"ask"})", MsgType::ask},
      {R"({"t":"peer"})", MsgType::peer},
      {R"({"t":"allow"})", MsgType::allow},
      {R"({"t":"deny"})", MsgType::deny},
      {R"({"t":"kick"})", MsgType::kick},
      {R"({"t":"clear"})", MsgType::clear},
      {R"({"t":"bye"})", MsgType::bye},
      {R"({"t":"ping"})", MsgType::ping},
      {R"({"t":"pong"})", MsgType::pong},
      {R"({"t":"pw"})", MsgType::pw},
      {R"({"t":"input"})", MsgType::input},
      {R"({"T":"ping"})", MsgType::ping},        // the key in capitals
      {R"({"t":"\u0070ing"})", MsgType::ping},   // an escape in the value
      {R"({"t":"x","t":"bye"})", MsgType::bye},  // the last duplicate wins
      {R"({"t":"PING"})", MsgType::unknown},     // the value in capitals
      {R"({"t":"Reg"})", MsgType::unknown},
      {R"({"t":"reg "})", MsgType::unknown},
      {R"({"t":" reg"})", MsgType::unknown},
      {R"({"t":"re"})", MsgType::unknown},
      {R"({"t":"regs"})", MsgType::unknown},
      {R"({"t":"id-taken"})", MsgType::unknown},
      {R"({"t":"hello"})", MsgType::unknown},
      {R"({"t":""})", MsgType::unknown},
      {R"({"t":null})", MsgType::unknown},
      {R"({})", MsgType::unknown},                // no "t"
      {R"({"type":"ping"})", MsgType::unknown},   // no "t" either
  };
  for (const auto& c : cases) {
    const auto r = decodeMessage(std::string_view(c.json));
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(r->type, c.type) << c.json;
  }
}

// What decodeWire refuses, decodeMessage refuses; what it decodes,
// decodeMessage gives unchanged, also from the payload's bytes.
TEST(Messages, DecodeKeepsTheRecordAsDecodeWireReadsIt) {
  for (const char* bad : {"", "[]", "\"ping\"", R"({"t":5})", R"({"t":"ping")", R"({"t":"input","d":1.5})"}) {
    EXPECT_FALSE(decodeWire(std::string_view(bad))) << bad;
    EXPECT_FALSE(decodeMessage(std::string_view(bad))) << bad;
    EXPECT_FALSE(decodeMessage(bytes(bad))) << bad;
  }
  const std::string text =
      R"({"T":"input","A":"down","x":0.75,"Y":0.5,"b":"left","extra":[1],"name":"a)"
      "\xff"
      R"("})";
  const auto w = decodeWire(text);
  ASSERT_TRUE(w);
  const auto r = decodeMessage(bytes(text));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, MsgType::input);
  EXPECT_EQ(r->w, *w);
}

// Every type's name reads back as that type, so no type can be sent that the
// other side would take for unknown.
TEST(Messages, EveryTypeHasItsOwnName) {
  EXPECT_EQ(typeName(MsgType::unknown), "");
  EXPECT_EQ(typeOf(""), MsgType::unknown);
  for (int i = 1; i < static_cast<int>(MsgType::count_); ++i) {
    const auto t = static_cast<MsgType>(i);
    EXPECT_FALSE(typeName(t).empty()) << i;
    EXPECT_EQ(typeOf(typeName(t)), t) << i;
  }
}

}  // namespace
}  // namespace morvek::proto
