// The settings file, the application folder and the identifiers of a desktop
// instance: IDs, passwords, the page's access token and the display name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvek::app {

inline constexpr std::string_view kDefaultServerHost = "127.0.0.1";
inline constexpr std::int64_t kDefaultServerPort = 8756;

// The persisted settings, in file order.
struct config {
  std::string ID;          // "id": 9 digits
  std::string Password;    // "password"
  std::string ServerHost;  // "serverHost"
  std::int64_t ServerPort = 0;  // "serverPort"
  bool RunServer = false;  // "runServer"
  // "relay": the relay chosen in the page, "host" or "host:port"; empty (and
  // missing in files of older versions) for the build's default relay.
  std::string Relay;
  // "hostKey": the secret the host proves its ID with at the relay (the
  // "key" of its "reg"), 64 lowercase hexadecimal characters. Made on the
  // first start and kept when the ID or the password changes; never shown
  // on the page or written to the log.
  std::string HostKey{};

  bool operator==(const config&) const = default;
};

// The application folder, made (owner-only) on every call.
std::string appDir();

// Settings files beyond this size are not read: the program writes a few
// hundred bytes.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The file text: one key per line, two-space indent, a space after each
// colon, "<", ">" and "&" escaped, no line break after the closing brace.
std::string encodeConfig(const config& c);

// The record in `text`, keys matched exactly or regardless of letter case
// (proto::json::keyMatches), unknown keys ignored, null or missing values
// left empty, unpaired surrogate escapes read as U+FFFD. Nothing when the
// text is not one JSON object or a value has the wrong type.
std::optional<config> decodeConfig(std::string_view text);

// Repairs a decoded record: the ID normalised or replaced by `freshID`, an
// invalid password replaced by `freshPassword`, a blank host and an
// out-of-range port set to their defaults, a relay setting that could not
// be chosen in the page cleared, a missing or malformed host key replaced
// by `freshHostKey`.
void repairConfig(config& c, const std::string& freshID, const std::string& freshPassword,
                  const std::string& freshHostKey);

// The settings of "config.json" in the application folder, repaired; the
// defaults (fresh ID, password and host key, 127.0.0.1, 8756, run server on)
// when the file is missing, unreadable, too large or not a valid record.
// Never writes.
config loadConfig();

// True for a host key as newHostKey makes them: exactly 64 characters, each
// 0-9 or a-f.
bool validHostKey(std::string_view key);

// `n` random decimal digits, leading zeros kept.
std::string newDigits(int n);

// 32 lowercase hexadecimal characters from the random source.
std::string newToken();

// A host key: 64 lowercase hexadecimal characters (32 random bytes).
std::string newHostKey();

// All three draw from the system's random source, or, should it fail, from
// the standard library's random device; with neither the process stops
// rather than hand out a guessable ID, password, token or key. Start-up asks
// first:

// The sentence for the user when `source` (the system's random source)
// cannot fill a buffer; nothing when it can.
using randomSource = bool (*)(void* buf, std::size_t len);
std::optional<std::string> checkRandomSource(randomSource source);
inline constexpr std::string_view kNoRandomSource =
    "Sumber bilangan acak sistem tidak berfungsi, jadi ID, password, dan akses halaman tidak bisa "
    "dibuat dengan aman. Morvek Remote tidak dijalankan.";

// This computer's display name: the cleaned host name, or "Komputer".
std::string machineName();

}  // namespace morvek::app
