/*
 * Tests how the settings in config.json are read, repaired, saved and kept across starts, and how
 * the identity of a run is made. Most tests put a file of their own into an AppHome, call
 * loadConfig or newApp, and compare the resulting record or the bytes on disk with what is
 * expected. decodeConfig and repairConfig are also called directly, to tell what the file said
 * from what a repair put in its place. Values made at random are checked by their form, or copied
 * into the expected record before a whole comparison. The tests of pipes, links, permissions and
 * killed saves need POSIX calls and are left out on Windows.
 */
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/dial.hpp"
#include "platform/identity.hpp"
#include "helpers.hpp"
#include "support.hpp"

#if !defined(_WIN32)
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace morvek::app {
namespace {

using test::AppHome;
using test::isDigits;
using test::readFile;
using test::writeFile;

// Stands in a table for a value nobody can predict; the test then checks the form of the result
// instead of its text.
constexpr const char* kFresh = "<fresh>";

// One config.json text and the record loadConfig must make of it. The host key has no field here
// because no file of the table holds one.
struct LoadCase {
  const char* name;
  std::string file;
  std::string id;        // kFresh: a new 9-digit ID
  std::string password;  // kFresh: a new 6-digit password
  std::string host;
  std::int64_t port;
  bool runServer;
};

// Each argument is pasted in as raw JSON, so a string must bring its own quotes: R"("h")" gives
// "serverHost":"h". That lets a case pass null, a bare number or broken bytes in any place.
std::string settings(const std::string& id, const std::string& pw, const std::string& host,
                     const std::string& port, const std::string& run = "true") {
  return R"({"id":)" + id + R"(,"password":)" + pw + R"(,"serverHost":)" + host +
         R"(,"serverPort":)" + port + R"(,"runServer":)" + run + "}";
}

// The cases sit on both sides of each limit: a password is kept at 4 and 64 bytes and replaced at
// 3 and 65, a port is kept at 1 and 65535 and becomes 8756 at 0 and 65536. Only the value in
// question changes; its neighbours must come through as they were.
std::vector<LoadCase> loadCases() {
  const std::string pw64(64, 'p');
  const std::string pw65(65, 'p');
  // In the long s case the bytes C5 BF are U+017F and 73 is a plain s, so the key reads as
  // "password". Keys with a lone surrogate half match nothing, so that file gets the default host
  // and port. A literal such as "\xff" "b" is split because a hex escape would otherwise take the
  // b as one more digit.
  return {
      {"grouped with spaces", settings(R"("123 456 789")", R"("secret")", R"("h")", "9000"),
       "123456789", "secret", "h", 9000, true},
      {"grouped with dashes", settings(R"("123-456-789")", R"("secret")", R"("h")", "9000"),
       "123456789", "secret", "h", 9000, true},
      {"8-digit id", settings(R"("12345678")", R"("secret")", R"("h")", "9000"), kFresh,
       "secret", "h", 9000, true},
      {"10-digit id", settings(R"("1234567890")", R"("secret")", R"("h")", "9000"), kFresh,
       "secret", "h", 9000, true},
      {"3-byte password", settings(R"("123456789")", R"("abc")", R"("h")", "9000"), "123456789",
       kFresh, "h", 9000, true},
      {"65-byte password", settings(R"("123456789")", "\"" + pw65 + "\"", R"("h")", "9000"),
       "123456789", kFresh, "h", 9000, true},
      {"tab in password", settings(R"("123456789")", R"("ab\tcd")", R"("h")", "9000"),
       "123456789", kFresh, "h", 9000, true},
      {"DEL in password", settings(R"("123456789")", R"("ab\u007fcd")", R"("h")", "9000"),
       "123456789", kFresh, "h", 9000, true},
      {"4-byte password", settings(R"("123456789")", R"("abcd")", R"("h")", "9000"),
       "123456789", "abcd", "h", 9000, true},
      {"64-byte password", settings(R"("123456789")", "\"" + pw64 + "\"", R"("h")", "9000"),
       "123456789", pw64, "h", 9000, true},
      {"password not trimmed", settings(R"("123456789")", R"("  ab  ")", R"("h")", "9000"),
       "123456789", "  ab  ", "h", 9000, true},
      {"port 0", settings(R"("123456789")", R"("secret")", R"("h")", "0"), "123456789", "secret",
       "h", 8756, true},
      {"port -1", settings(R"("123456789")", R"("secret")", R"("h")", "-1"), "123456789",
       "secret", "h", 8756, true},
      {"port 65536", settings(R"("123456789")", R"("secret")", R"("h")", "65536"), "123456789",
       "secret", "h", 8756, true},
      {"port 1", settings(R"("123456789")", R"("secret")", R"("h")", "1"), "123456789", "secret",
       "h", 1, true},
      {"port 65535", settings(R"("123456789")", R"("secret")", R"("h")", "65535"), "123456789",
       "secret", "h", 65535, true},
      {"blank host", settings(R"("123456789")", R"("secret")", R"("   ")", "9000"), "123456789",
       "secret", "127.0.0.1", 9000, true},
      {"host trimmed of Unicode space",
       settings(R"("123456789")", R"("secret")", R"("\u3000 relay.lan\t\u00a0")", "9000"),
       "123456789", "secret", "relay.lan", 9000, true},
      {"invalid UTF-8 in host", settings(R"("123456789")", R"("secret")", "\"a\xff" "b\"", "9"),
       "123456789", "secret", "a\xef\xbf\xbd" "b", 9, true},
      // Unpaired surrogate escapes stand for U+FFFD; the file is kept.
      {"lone high in host", settings(R"("123456789")", R"("secret")", R"("relay\ud800.lan")", "9"),
       "123456789", "secret", "relay\xef\xbf\xbd.lan", 9, true},
      {"lone low in password", settings(R"("123456789")", R"("ab\udc00cd")", R"("h")", "9"),
       "123456789", "ab\xef\xbf\xbd" "cd", "h", 9, true},
      {"reversed pair at the end of host",
       settings(R"("123456789")", R"("secret")", R"("h\udc00\ud800")", "9"), "123456789",
       "secret", "h\xef\xbf\xbd\xef\xbf\xbd", 9, true},
      {"escaped backslash before u", settings(R"("123456789")", R"("secret")", R"("h\\ud800")", "9"),
       "123456789", "secret", "h\\ud800", 9, true},
      {"lone halves in keys",
       R"({"id":"123456789","password":"secret","serverHost\ud800":"x","\udc00serverPort":1})",
       "123456789", "secret", "127.0.0.1", 8756, false},
      {"upper-case keys",
       R"({"ID":"123456789","PASSWORD":"secret","ServerHost":"h","SERVERPORT":77,"RunServer":true})",
       "123456789", "secret", "h", 77, true},
      {"long s matches s", "{\"id\":\"123456789\",\"pa\xc5\xbf\x73word\":\"secret\"}",
       "123456789", "secret", "127.0.0.1", 8756, false},
      {"runServer missing", R"({"id":"123456789","password":"secret"})", "123456789", "secret",
       "127.0.0.1", 8756, false},
      {"null values", settings("null", "null", "null", "null", "null"), kFresh, kFresh,
       "127.0.0.1", 8756, false},
      {"unknown keys ignored",
       R"({"x":[1,{"y":null}],"id":"123456789","password":"secret","idx":"0"})", "123456789",
       "secret", "127.0.0.1", 8756, false},
      {"last duplicate wins", R"({"id":"111111111","ID":"123456789","password":"secret"})",
       "123456789", "secret", "127.0.0.1", 8756, false},
  };
}

TEST(LoadConfig, RepairsEachValueOnItsOwn) {
  for (const auto& c : loadCases()) {
    SCOPED_TRACE(c.name);
    AppHome home;
    writeFile(home.file("config.json"), c.file);
    const config got = loadConfig();
    // A replaced ID is random, so only its form can be checked: nine digits.
    if (c.id == kFresh) {
      EXPECT_TRUE(isDigits(got.ID, 9)) << got.ID;
    } else {
      EXPECT_EQ(got.ID, c.id);
    }
    if (c.password == kFresh) {
      EXPECT_TRUE(isDigits(got.Password, 6)) << got.Password;
    } else {
      EXPECT_EQ(got.Password, c.password);
    }
    EXPECT_EQ(got.ServerHost, c.host);
    EXPECT_EQ(got.ServerPort, c.port);
    // A usable file without runServer gives false, while a file that is refused as a whole gives
    // true. The tests below use this difference to tell the two apart.
    EXPECT_EQ(got.RunServer, c.runServer);
    // With no host key in any of these files, each load has to supply a valid one.
    EXPECT_TRUE(validHostKey(got.HostKey)) << got.HostKey;
  }
}

// The relay chosen in the page is a key that files of older versions lack:
// such a file loads exactly as before, with the build's relay, and the next
// save adds the key. A stored relay is trimmed; one the page would refuse is
// dropped on its own, keeping the rest of the file.
TEST(LoadConfig, RelayKey) {
  const std::string older =
      "{\n"
      "  \"id\": \"123456789\",\n"
      "  \"password\": \"rahasia1\",\n"
      "  \"serverHost\": \"relay.lan\",\n"
      "  \"serverPort\": 9000,\n"
      "  \"runServer\": true\n"
      "}";
  // Fields are given by position, so this line depends on the order of the members in config. The
  // last string is the relay; the host key is filled in below.
  const config olderSettings{"123456789", "rahasia1", "relay.lan", 9000, true, ""};
  struct Case {
    const char* name;
    std::string file;
    std::string relay;
  };
  // The text ends in a newline and a closing brace. Cutting two characters removes both, so that a
  // further member and a new brace can be appended.
  const std::vector<Case> cases{
      {"older file", older, ""},
      {"null relay", older.substr(0, older.size() - 2) + ",\"relay\":null}", ""},
      {"trimmed", older.substr(0, older.size() - 2) + ",\"relay\":\" 10.0.0.7:9001\\t\"}", "10.0.0.7:9001"},
      {"key in capitals", older.substr(0, older.size() - 2) + ",\"RELAY\":\"relay.example\"}", "relay.example"},
      {"port out of range", older.substr(0, older.size() - 2) + ",\"relay\":\"relay.lan:0\"}", ""},
      {"space inside", older.substr(0, older.size() - 2) + ",\"relay\":\"relay lan\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHome home;
    writeFile(home.file("config.json"), c.file);
    config want = olderSettings;
    want.Relay = c.relay;
    // Older files lack the host key too: a fresh one is made at each load.
    const config loaded = loadConfig();
    EXPECT_TRUE(validHostKey(loaded.HostKey));
    // Taking over the random key lets the next line compare the whole record, so an unwanted
    // change in any other field shows as well.
    want.HostKey = loaded.HostKey;
    EXPECT_EQ(loaded, want);
    // newApp loads the file again and makes another host key, since the load above saved nothing.
    // The expected key therefore has to be taken from the app before the file is compared.
    auto a = newApp(true);
    // The variable is passed on as it is in the test's own environment, so the expectation holds
    // whether MORVEK_RELAY is set or not.
    EXPECT_EQ(a->dialAddr(), chooseDialAddr(std::getenv("MORVEK_RELAY"), c.relay));
    want.HostKey = a->settings().HostKey;
    EXPECT_EQ(readFile(home.file("config.json")), encodeConfig(want));
    // The key is written even when the relay is empty, as in four of the six cases.
    EXPECT_NE(readFile(home.file("config.json")).value_or("").find("\"relay\": "), std::string::npos);
  }
}

// Files that cannot be this record give the defaults as a whole: a new ID
// and password, never the valid values the file also holds.
TEST(LoadConfig, UnusableFileGivesDefaults) {
  // Members without the outer braces, each good on its own. If one of them turned up in the
  // result, the file would have been taken in part.
  const std::string valid = R"("id":"123456789","password":"secret","serverHost":"h")";
  // A wrong JSON type spoils the whole file, unlike a wrong value. Port 65536 is still an integer
  // and only gets repaired, but 9223372036854775808 is one more than a signed 64-bit integer
  // holds. The binary case passes its length of 4 because the text starts with a NUL, which would
  // otherwise end it at once.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"string port", "{" + valid + R"(,"serverPort":"8756"})"},
      {"fraction port", "{" + valid + R"(,"serverPort":8756.0})"},
      {"exponent port", "{" + valid + R"(,"serverPort":1e3})"},
      {"port beyond 64 bits", "{" + valid + R"(,"serverPort":9223372036854775808})"},
      {"number id", R"({"id":123456789,"password":"secret"})"},
      {"string flag", "{" + valid + R"(,"runServer":"true"})"},
      {"number relay", "{" + valid + R"(,"relay":8756})"},
      {"number hostKey", "{" + valid + R"(,"hostKey":1234})"},
      {"array hostKey", "{" + valid + R"(,"hostKey":["0123456789abcdef"]})"},
      {"truncated", "{" + valid + R"(,"serverPo)"},
      {"trailing garbage", "{" + valid + "} x"},
      {"array", "[" + valid.substr(0, 0) + "]"},
      {"empty", ""},
      {"binary", std::string("\0\x01\x02{", 4)},
      {"deeply nested", "{" + valid + ",\"x\":" + std::string(20000, '[') + "}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    AppHome home;
    writeFile(home.file("config.json"), text);
    const config got = loadConfig();
    EXPECT_TRUE(isDigits(got.ID, 9));
    // The file's own ID also has nine digits, so the check of its form would not notice that it
    // was kept.
    EXPECT_NE(got.ID, "123456789");
    EXPECT_TRUE(isDigits(got.Password, 6));
    EXPECT_EQ(got.ServerHost, "127.0.0.1");
    EXPECT_EQ(got.ServerPort, 8756);
    // Shows that the defaults were used as a whole: none of the files sets this flag to a boolean,
    // and a usable file without it gives false.
    EXPECT_TRUE(got.RunServer);
    EXPECT_TRUE(validHostKey(got.HostKey)) << got.HostKey;
  }
}

// Keys match by the same rule as the relay messages' keys: exactly or without
// regard to letter case, where the long s (U+017F) is an "s", and no other
// non-ASCII character is a letter.
TEST(DecodeConfig, KeyMatchingTable) {
  // Builds a default record with one field set. Comparing whole records then proves both that the
  // key reached its field and that it touched no other.
  const auto with = [](auto field, auto value) {
    config c;
    c.*field = value;
    return c;
  };
  const config none;
  const std::string longS = "\xc5\xbf";
  const struct {
    std::string key;
    const char* value;
    config want;
  } cases[] = {
      {"serverPort", "9", with(&config::ServerPort, std::int64_t{9})},
      {"SERVERport", "9", with(&config::ServerPort, std::int64_t{9})},
      {longS + "erverPort", "9", with(&config::ServerPort, std::int64_t{9})},
      {R"(\u017FERVERPORT)", "9", with(&config::ServerPort, std::int64_t{9})},
      {"pa" + longS + longS + "word", R"("pw")", with(&config::Password, std::string("pw"))},
      {"RUN" + longS + "ERVER", "true", with(&config::RunServer, true)},
      {"Id", R"("1")", with(&config::ID, std::string("1"))},
      {"HOSTKEY", R"("k")", with(&config::HostKey, std::string("k"))},
      {"host\xe2\x84\xaa" "ey", R"("k")", with(&config::HostKey, std::string("k"))},  // Kelvin sign
      {"host_key", R"("k")", none},
      {"key", R"("k")", none},
      {"server_port", "9", none},
      {"serverPor", "9", none},
      {"serverPort\xc2\xa0", "9", none},               // a trailing no-break space
      {"\xd1\x95" "erverPort", "9", none},             // Cyrillic dze looks like s
      {"\xc4\xb1" "d", R"("1")", none},                // dotless i
      {"\xc4\xb0" "D", R"("1")", none},                // capital I with dot
      {"serverHo" "\xc5\xbf\xc5\xbf" "t", R"("h")", none},
  };
  for (const auto& c : cases) {
    const std::string json = "{\"" + c.key + "\":" + c.value + "}";
    const auto got = decodeConfig(json);
    // An unknown key is no error: the record still decodes, with its defaults. The check must stop
    // the test here, because the next line reads through the result.
    ASSERT_TRUE(got) << json;
    // decodeConfig does not repair, so the ID "1" is expected back as it stands, although
    // loadConfig would replace it.
    EXPECT_EQ(*got, c.want) << json;
  }
}

// The host key is kept only as newHostKey makes it: exactly 64 lowercase
// hexadecimal characters. Anything else, or none, is replaced by the fresh
// key; the rest of the record stays.
TEST(RepairConfig, HostKeyKeptOnlyWhenWellFormed) {
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Well formed itself but different from the good key, so the result tells which of the two was
  // used.
  const std::string fresh(64, 'e');
  const struct {
    const char* name;
    std::string member;  // the "hostKey" member of the file, if any
    std::string want;
  } cases[] = {
      {"missing", "", fresh},
      {"null", R"(,"hostKey":null)", fresh},
      {"empty", R"(,"hostKey":"")", fresh},
      {"well formed", R"(,"hostKey":")" + good + "\"", good},
      {"key in capitals", R"(,"HostKey":")" + good + "\"", good},
      {"written with escapes", R"(,"hostKey":"\u0030123456789abcdef)" + good.substr(16) + "\"", good},
      {"capital letters", R"(,"hostKey":"0123456789ABCDEF)" + good.substr(16) + "\"", fresh},
      {"63 characters", R"(,"hostKey":")" + good.substr(1) + "\"", fresh},
      {"65 characters", R"(,"hostKey":")" + good + "0\"", fresh},
      {"not hexadecimal", R"(,"hostKey":")" + good.substr(1) + "g\"", fresh},
      {"spaces around", R"(,"hostKey":" )" + good + " \"", fresh},
      {"fullwidth digit", R"(,"hostKey":")" + good.substr(3) + "\xef\xbc\x90\"", fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left without its closing brace; each member brings its own leading comma, and the brace is
    // added after it.
    const std::string file = R"({"id":"123456789","password":"secret","serverHost":"h","serverPort":9)";
    auto got = decodeConfig(file + c.member + "}");
    ASSERT_TRUE(got);
    // The spare ID and password differ from those in the file, so a repair that replaced more than
    // the host key would show below.
    repairConfig(*got, "987654321", "654321", fresh);
    EXPECT_EQ(got->HostKey, c.want);
    EXPECT_EQ(got->ID, "123456789");
    EXPECT_EQ(got->Password, "secret");
    EXPECT_EQ(got->ServerHost, "h");
    EXPECT_EQ(got->ServerPort, 9);
  }
}

// A file of an older version has no host key: the first start makes one and
// saves it, and every later start keeps it.
TEST(NewApp, FirstStartMakesTheHostKeyLaterStartsKeepIt) {
  AppHome home;
  writeFile(home.file("config.json"), R"({"id":"123456789","password":"secret"})");
  const std::string key = newApp(true)->settings().HostKey;
  ASSERT_TRUE(validHostKey(key)) << key;
  // Read with decodeConfig because loadConfig would put a fresh key in place of a missing one and
  // so hide that nothing had been saved.
  const auto saved = decodeConfig(readFile(home.file("config.json")).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->HostKey, key);
  EXPECT_EQ(saved->ID, "123456789");
  EXPECT_EQ(newApp(true)->settings().HostKey, key);
  EXPECT_EQ(loadConfig().HostKey, key);
}

TEST(LoadConfig, OversizedFileIsNotRead) {
  // White space before a JSON value is allowed, so the padding leaves the text valid and only its
  // size can be the reason to refuse it. The spaces alone reach kMaxConfigBytes, and the record
  // goes beyond it.
  AppHome home;
  // Valid JSON, but far beyond anything the program writes.
  writeFile(home.file("config.json"),
            std::string(kMaxConfigBytes, ' ') + R"({"id":"123456789","password":"secret"})");
  const config got = loadConfig();
  EXPECT_NE(got.ID, "123456789");
  EXPECT_TRUE(got.RunServer);
}

#if !defined(_WIN32)
// A pipe or a folder in the file's place neither blocks start-up nor stops it.
TEST(LoadConfig, SpecialFilesGiveDefaults) {
  {
    AppHome home;
    std::filesystem::create_directories(home.dir());
    // Opening a pipe for reading normally waits for a writer, and none ever comes here. A plain
    // open in loadConfig would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(home.file("config.json").c_str(), 0600), 0);
    EXPECT_TRUE(loadConfig().RunServer);
  }
  {
    AppHome home;
    // Makes a folder named config.json, along with the folders above it.
    std::filesystem::create_directories(home.file("config.json"));
    EXPECT_TRUE(loadConfig().RunServer);
    auto a = newApp(true);  // the save fails and is only logged
    EXPECT_TRUE(isDigits(a->settings().ID, 9));
  }
}
#endif

TEST(LoadConfig, MissingFileGivesFreshDefaultsAndNeverWrites) {
  AppHome home;
  const config a = loadConfig();
  const config b = loadConfig();
  EXPECT_TRUE(isDigits(a.ID, 9));
  EXPECT_TRUE(isDigits(a.Password, 6));
  EXPECT_EQ(a.ServerHost, "127.0.0.1");
  EXPECT_EQ(a.ServerPort, 8756);
  EXPECT_TRUE(a.RunServer);
  EXPECT_TRUE(validHostKey(a.HostKey)) << a.HostKey;
  // Nothing was stored by the first load, so the second has to draw a new identity.
  EXPECT_NE(a.ID, b.ID);
  EXPECT_NE(a.HostKey, b.HostKey);
  EXPECT_FALSE(std::filesystem::exists(home.file("config.json")));
}

TEST(SaveConfig, WritesTheExactFileFormat) {
  AppHome home;
  auto a = newApp(true);
  a->page().change([](pageFields& f) {
    // Replaces the whole record by position: ID, password, host, port, runServer, relay, host key.
    // The values carry what the writer has to treat with care: a leading zero, quotes, a
    // backslash, angle brackets, an ampersand and U+2028.
    f.cfg = {"012345678", "p<a>&\"s\\w\"\xe2\x80\xa8", "h\xc3\xa9<st>", 65535, false, "[::1]:9000",
             "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
  });
  a->saveConfig();
  EXPECT_EQ(readFile(home.file("config.json")),
            "{\n"
            "  \"id\": \"012345678\",\n"
            "  \"password\": \"p\\u003ca\\u003e\\u0026\\\"s\\\\w\\\"\\u2028\",\n"
            "  \"serverHost\": \"h\xc3\xa9\\u003cst\\u003e\",\n"
            "  \"serverPort\": 65535,\n"
            "  \"runServer\": false,\n"
            "  \"relay\": \"[::1]:9000\",\n"
            "  \"hostKey\": \"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\"\n"
            "}");
  // And it reads back as written.
  EXPECT_EQ(loadConfig(), a->settings());
#if !defined(_WIN32)
  struct stat st {};
  ASSERT_EQ(::stat(home.file("config.json").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read the file, which holds the password
  // and the host key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST(NewApp, PrimaryWritesRepairedSettingsAtOnce) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
  };
  for (const Case& c : {Case{"no file", ""},
                        Case{"grouped ID", R"({"id":"123 456-789","password":"secret"})"},
                        Case{"short ID", R"({"id":"12345678","password":"ab"})"}}) {
    SCOPED_TRACE(c.name);
    AppHome home;
    // A case without a file must leave the path free; writing the empty text would create an empty
    // file, which is a different case.
    if (!c.file.empty()) writeFile(home.file("config.json"), c.file);
    auto a = newApp(true);
    EXPECT_FALSE(a->ephemeral());
    EXPECT_EQ(a->snapshot().Status, "Menyambungkan ke server...");
    // The test calls no save itself, so this text can only come from newApp. For the grouped ID it
    // holds the digits without their separators.
    EXPECT_EQ(readFile(home.file("config.json")), encodeConfig(a->settings()));
    // The next start keeps what this one wrote, a fresh ID included.
    EXPECT_EQ(loadConfig(), a->settings());
  }
}

TEST(NewApp, EphemeralTakesTemporaryIdentityAndSavesNothing) {
  AppHome home;
  const std::string stored = encodeConfig(test::kSettingsB);
  writeFile(home.file("config.json"), stored);
  auto a = newApp(false);
  EXPECT_TRUE(a->ephemeral());
  EXPECT_TRUE(isDigits(a->settings().ID, 9));
  EXPECT_NE(a->settings().ID, test::kSettingsB.ID);
  EXPECT_TRUE(isDigits(a->settings().Password, 6));
  // Off although the stored host and port are taken over: of the stored record, the second window
  // uses where the relay is, not who the first window is.
  EXPECT_FALSE(a->settings().RunServer);
  EXPECT_EQ(a->settings().ServerHost, test::kSettingsB.ServerHost);
  EXPECT_EQ(a->settings().ServerPort, test::kSettingsB.ServerPort);
  EXPECT_EQ(a->snapshot().Status, "Jendela kedua memakai ID sementara.");
  // A temporary host key too, made for this run alone.
  EXPECT_TRUE(validHostKey(a->settings().HostKey));
  EXPECT_NE(a->settings().HostKey, test::kSettingsB.HostKey);
  EXPECT_NE(newApp(false)->settings().HostKey, a->settings().HostKey);
  // Makes the settings in memory differ from the file, so that a save that did go through would
  // change its bytes.
  a->page().change([](pageFields& f) { f.cfg.Password = "changed"; });
  a->saveConfig();
  EXPECT_EQ(readFile(home.file("config.json")), stored);
  EXPECT_FALSE(std::filesystem::exists(home.file("config.json.tmp")));

  // The same without a stored file: an explicit save must not create one either.
  AppHome empty;
  newApp(false)->saveConfig();
  EXPECT_FALSE(std::filesystem::exists(empty.file("config.json")));
}

TEST(NewApp, SetsIdentityOfTheRun) {
  AppHome home;
  auto a = newApp(true);
  // A second run over the same folder shares the saved settings, but its token must still be its
  // own.
  auto b = newApp(true);
  EXPECT_EQ(a->token.value().size(), 32u);
  EXPECT_EQ(a->token.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->token.value(), b->token.value());
  EXPECT_EQ(a->name(), machineName());
  EXPECT_FALSE(a->name().empty());
  EXPECT_FALSE(a->rootCtx.stop_requested());
}

// Settings changed and saved from many threads at once: the saves never mix
// their bytes, and the file ends with the settings as they ended.
TEST(SaveConfig, ConcurrentSavesLeaveTheNewestSettings) {
  AppHome home;
  auto a = newApp(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        a->page().change([&](pageFields& f) {
          f.cfg.Password = "pw-" + std::to_string(t) + "-" + std::to_string(i);
          // The length runs from 1 to 40: thread 5 gives 40 at i = 4 and 1 at i = 5. Files of
          // changing size make a mixed write visible, since a short text over a longer one would
          // leave a tail.
          f.cfg.ServerHost = std::string(static_cast<std::size_t>(1 + (t * 7 + i) % 40), 'h');
        });
        a->saveConfig();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which thread changes the settings last is not known, so the file is compared with what the app
  // holds. The check fails if a save that took older settings finishes after a newer one.
  const config last = a->settings();
  EXPECT_EQ(readFile(home.file("config.json")), encodeConfig(last));
}

#if !defined(_WIN32)
// A link standing at the temporary name is replaced, never written through.
TEST(SaveConfig, DoesNotWriteThroughALinkAtTheTemporaryName) {
  AppHome home;
  test::TempDir other;
  const std::string victim = other.path() + "/victim";
  writeFile(victim, "keep me");
  // The link needs its folder to exist, and it must stand there before newApp, which saves at
  // once.
  std::filesystem::create_directories(home.dir());
  std::filesystem::create_symlink(victim, home.file("config.json.tmp"));
  auto a = newApp(true);
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_EQ(readFile(home.file("config.json")), encodeConfig(a->settings()));
}

// A save killed at any moment leaves the old or the new complete file.
TEST(SaveConfig, KillDuringSaveLeavesACompleteFile) {
  AppHome home;
  writeFile(home.file("config.json"), encodeConfig(test::kSettingsA));
  // Only these two texts are accepted. An empty, cut or mixed file matches neither.
  const std::set<std::string> complete{encodeConfig(test::kSettingsA),
                                       encodeConfig(test::kSettingsB)};
  // The folder is made once, outside the loop, so each round starts from what the killed save
  // before it left behind.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    test::Child child({"save-loop"});
    // Waits for one line in round 0, four in round 1 and 34 in round 11, so that the kill falls at
    // a different point of the child's work each time.
    for (int k = 0; k <= round * 3; ++k) ASSERT_TRUE(child.readLine());
    child.kill(SIGKILL);
    // Confirms that the signal ended the child; had it stopped by itself, the round would have
    // tested nothing.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    const auto text = readFile(home.file("config.json"));
    ASSERT_TRUE(text);
    EXPECT_EQ(complete.count(*text), 1u) << *text;
    const auto loaded = decodeConfig(*text);
    ASSERT_TRUE(loaded);
  }
}
#endif

TEST(AppDir, FollowsTheEnvironment) {
  test::TempDir base;
  {
    test::ScopedEnv appdata("APPDATA", base.path() + "/roaming");
    EXPECT_EQ(appDir(), platform::joinPath(base.path() + "/roaming", "MorvekRemote"));
    // Asking for the path also creates the folder.
    EXPECT_TRUE(std::filesystem::is_directory(appDir()));
  }
#if !defined(_WIN32)
  {
    test::ScopedEnv appdata("APPDATA", std::nullopt);
    test::ScopedEnv xdg("XDG_CONFIG_HOME", base.path() + "/xdg");
    EXPECT_EQ(appDir(), base.path() + "/xdg/MorvekRemote");
  }
  {
    test::ScopedEnv appdata("APPDATA", "");
    // A relative XDG_CONFIG_HOME is passed over, and the folder under HOME is used instead.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
    test::ScopedEnv homeEnv("HOME", base.path() + "/home");
    EXPECT_EQ(appDir(), base.path() + "/home/.config/MorvekRemote");
    struct stat st {};
    ASSERT_EQ(::stat((base.path() + "/home/.config").c_str(), &st), 0);
    // The .config folder did not exist either, and it is made for the owner alone as well, not
    // just the last folder of the path.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
#endif
}

TEST(Identifiers, DigitsAndTokens) {
  std::set<char> firstDigits;
  // With even digits, the chance that one of the ten never leads in 200 draws is about 7 in a
  // billion, so the count below does not fail by bad luck.
  for (int i = 0; i < 200; ++i) {
    const std::string six = newDigits(6);
    ASSERT_TRUE(isDigits(six, 6)) << six;
    ASSERT_TRUE(isDigits(newDigits(9), 9));
    firstDigits.insert(six[0]);
  }
  // Leading zeros are kept, not dropped or shifted: every leading digit shows.
  EXPECT_EQ(firstDigits.size(), 10u);
  // More digits than a 64-bit integer can hold, which is 20 at most, so the length must not depend
  // on one.
  EXPECT_TRUE(isDigits(newDigits(25), 25));
  EXPECT_EQ(newDigits(0), "");
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) tokens.insert(newToken());
  EXPECT_EQ(tokens.size(), 50u);
  // Host keys: 64 lowercase hexadecimal characters, every one of the 16 in
  // use, none repeated.
  std::set<std::string> keys;
  std::set<char> keyChars;
  for (int i = 0; i < 50; ++i) {
    const std::string key = newHostKey();
    ASSERT_TRUE(validHostKey(key)) << key;
    keys.insert(key);
    keyChars.insert(key.begin(), key.end());
  }
  EXPECT_EQ(keys.size(), 50u);
  // 50 keys of 64 characters give 3200 draws, so a character that never shows points to a faulty
  // mapping and not to chance.
  EXPECT_EQ(keyChars.size(), 16u);
}

// Start-up refuses a random source that fails instead of making zeros of
// it; the system's own source passes.
TEST(Identifiers, FailingRandomSourceStopsStartUp) {
  // Takes the buffer and its size like the real source, but reports failure and writes nothing.
  const auto failing = [](void*, std::size_t) { return false; };
  EXPECT_EQ(checkRandomSource(failing), std::string(kNoRandomSource));
  // No value means no error: the result is the text to show, if there is one.
  EXPECT_EQ(checkRandomSource(platform::randomBytes), std::nullopt);
}

}  // namespace
}  // namespace morvek::app
