/*
 * Turns the settings record into JSON text and back, and makes the random identifiers that fill
 * its gaps. Loading is a pipeline: loadConfig draws fresh values, reads config.json and passes the
 * text to decodeConfig, then repairConfig swaps in a fresh or default value where a field fails
 * its check. A file that cannot be read or decoded skips the repair and yields defaults() instead.
 * The random strings all come from secureRandom, which ends the process rather than return without
 * bytes.
 */
#include "app/config.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <boost/json/value.hpp>

#include "app/dial.hpp"
#include "app/text.hpp"
#include "platform/app_folder.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "proto/json_text.hpp"
#include "proto/rules.hpp"

namespace morvek::app {

namespace json = proto::json;

namespace {

// The braces fill config by position, so this list must follow the order of its fields; the inner
// empty braces are Relay, which leaves the build's relay in force.
config defaults(const std::string& freshID, const std::string& freshPassword,
                const std::string& freshHostKey) {
  return {freshID, freshPassword, std::string(kDefaultServerHost), kDefaultServerPort, true, {},
          freshHostKey};
}

}  // namespace

std::string appDir() { return platform::appDir(); }

std::string encodeConfig(const config& c) {
  std::string out = "{\n  \"id\": ";
  json::appendString(out, c.ID);
  out += ",\n  \"password\": ";
  json::appendString(out, c.Password);
  out += ",\n  \"serverHost\": ";
  json::appendString(out, c.ServerHost);
  out += ",\n  \"serverPort\": ";
  json::appendInt(out, c.ServerPort);
  out += ",\n  \"runServer\": ";
  out += c.RunServer ? "true" : "false";
  out += ",\n  \"relay\": ";
  json::appendString(out, c.Relay);
  out += ",\n  \"hostKey\": ";
  json::appendString(out, c.HostKey);
  out += "\n}";
  return out;
}

std::optional<config> decodeConfig(std::string_view text) {
  boost::json::value root;
  if (!json::parse(text, root)) return std::nullopt;
  config c;
  if (root.is_null()) return c;  // "null" decodes to an empty record
  if (!root.is_object()) return std::nullopt;
  for (const auto& kv : root.get_object()) {
    const std::string_view key = kv.key();
    const auto& v = kv.value();
    bool ok = true;
    if (json::keyMatches(key, "id")) ok = json::readText(v, c.ID);
    else if (json::keyMatches(key, "password")) ok = json::readText(v, c.Password);
    else if (json::keyMatches(key, "serverHost")) ok = json::readText(v, c.ServerHost);
    else if (json::keyMatches(key, "serverPort")) ok = json::readInt(v, c.ServerPort);
    else if (json::keyMatches(key, "runServer")) ok = json::readBool(v, c.RunServer);
    else if (json::keyMatches(key, "relay")) ok = json::readText(v, c.Relay);
    else if (json::keyMatches(key, "hostKey")) ok = json::readText(v, c.HostKey);
    // One value of the wrong type rejects the whole record, fields already read included, so
    // loadConfig then starts from defaults().
    if (!ok) return std::nullopt;
  }
  return c;
}

bool validHostKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char ch : key) {
    // Capitals are refused: a key retyped with A-F counts as malformed, and repairConfig replaces
    // it.
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

void repairConfig(config& c, const std::string& freshID, const std::string& freshPassword,
                  const std::string& freshHostKey) {
  // Normalising comes before the test, so an ID that is merely written differently survives; only
  // one that still fails is replaced.
  c.ID = proto::normalizeID(c.ID);
  if (!proto::validID(c.ID)) c.ID = freshID;
  if (!proto::validPw(c.Password)) c.Password = freshPassword;
  c.ServerHost = std::string(trimSpace(c.ServerHost));
  if (c.ServerHost.empty()) c.ServerHost = std::string(kDefaultServerHost);
  // A port missing from the file arrives as 0 and becomes 8756 here. RunServer gets no such
  // treatment: when missing it stays false, while defaults() sets it to true.
  if (c.ServerPort < 1 || c.ServerPort > 65535) c.ServerPort = kDefaultServerPort;
  c.Relay = std::string(trimSpace(c.Relay));
  // A returned sentence means the setting is unusable, as with "host:0"; a blank setting gives
  // none and stays blank.
  if (relaySettingError(c.Relay)) c.Relay.clear();
  if (!validHostKey(c.HostKey)) c.HostKey = freshHostKey;
}

config loadConfig() {
  // Drawn before the file is read because both fallbacks and the repair need them; a fully valid
  // file leaves them unused.
  const std::string freshID = newDigits(9);
  const std::string freshPassword = newDigits(6);
  const std::string freshHostKey = newHostKey();
  std::string text;
  const std::string path = platform::joinPath(appDir(), "config.json");
  if (platform::readSmallFile(path, kMaxConfigBytes, text)) {
    return defaults(freshID, freshPassword, freshHostKey);
  }
  auto c = decodeConfig(text);
  if (!c) return defaults(freshID, freshPassword, freshHostKey);
  repairConfig(*c, freshID, freshPassword, freshHostKey);
  return *c;
}

namespace {

// Fills `b` from the system's random source, else the random device; stops
// the process when neither gives anything.
template <std::size_t N>
void secureRandom(std::array<unsigned char, N>& b) {
  if (platform::randomBytes(b.data(), b.size())) return;
  try {
    std::random_device rd;
    // Each draw is wider than a byte; the cast keeps its low eight bits.
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  } catch (...) {
    std::abort();
  }
}

}  // namespace

std::string newDigits(int n) {
  if (n <= 0) return {};
  // 10^19 is the largest power of ten below 2^64; longer strings are made
  // of several draws.
  if (n > 19) return newDigits(19) + newDigits(n - 19);
  // Eight random bytes are joined into one 64-bit number and reduced to n digits. For n = 6 a
  // remainder of 42 prints as "000042"; at n = 19 the digits and terminator still fit the 24-byte
  // buffer.
  std::array<unsigned char, 8> b{};
  secureRandom(b);
  std::uint64_t v = 0;
  for (unsigned char x : b) v = (v << 8) | x;
  std::uint64_t mod = 1;
  for (int i = 0; i < n; ++i) mod *= 10;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llu", n, static_cast<unsigned long long>(v % mod));
  return buf;
}

namespace {

// `N` random bytes as 2N lowercase hexadecimal characters.
template <std::size_t N>
std::string randomHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, N> b{};
  secureRandom(b);
  std::string out;
  out.reserve(2 * N);
  for (unsigned char x : b) {
    // High half first, so byte 0x3F becomes "3f".
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0xF]);
  }
  return out;
}

}  // namespace

std::string newToken() { return randomHex<16>(); }

std::string newHostKey() { return randomHex<32>(); }

std::optional<std::string> checkRandomSource(randomSource source) {
  std::array<unsigned char, 16> b{};
  // The bytes are thrown away; only whether the source delivers them counts.
  if (source(b.data(), b.size())) return std::nullopt;
  return std::string(kNoRandomSource);
}

std::string machineName() {
  const auto name = platform::hostName();
  if (!name) return "Komputer";
  return proto::cleanName(*name);
}

}  // namespace morvek::app
