// Decoding what the page sends: the JSON bodies of the command endpoints and
// the frame number of a frame request. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/wire.hpp"

namespace morvek::ui {

// Bodies are read up to this many bytes; a JSON value that has not ended by
// then does not decode.
inline constexpr std::size_t kBodyLimit = 65536;

// A password is taken only as valid UTF-8 text: PasswordValid is false when
// "password" held bytes that are no UTF-8 or an escape of half a surrogate
// pair (Password then holds U+FFFD in their place).
struct connectRequest {
  std::string ID;             // "id"
  std::string Password;       // "password"
  bool PasswordValid = true;
};
struct passwordRequest {
  std::string Password;       // "password"
  bool Generate = false;      // "generate"
  bool PasswordValid = true;
};
struct relayRequest {
  std::string Relay;  // "relay"
};
struct serverRequest {
  std::string Host;        // "host"
  std::int64_t Port = 0;   // "port"
  bool RunServer = false;  // "runServer"
};

// Each decodes the first JSON value of `body` into a fresh record; whatever
// follows that value is not looked at. `complete` says whether `body` is the
// whole request body (false when it was cut at kBodyLimit): a value still
// open at the end of a cut body does not decode. Keys match regardless of
// letter case, unknown keys are ignored, null and missing values leave the
// zero value. Nothing for an empty body, malformed JSON, a value that is not
// an object or null, or a value of the wrong type.
std::optional<connectRequest> decodeConnect(std::string_view body, bool complete = true);
std::optional<passwordRequest> decodePassword(std::string_view body, bool complete = true);
std::optional<serverRequest> decodeServer(std::string_view body, bool complete = true);
std::optional<relayRequest> decodeRelay(std::string_view body, bool complete = true);
std::optional<proto::wire> decodeInput(std::string_view body, bool complete = true);

// The length of the first JSON value in `body` with the white space before
// it, or nothing when there is none (see above for `complete`).
std::optional<std::size_t> firstValue(std::string_view body, bool complete);

// What handleInput does with a decoded record: nothing when it is to be
// dropped (204, nothing forwarded), else the record to forward with `t`
// "input" and `d` clamped. `known` is false for an unknown action.
struct inputCheck {
  bool known = false;
  std::optional<proto::wire> forward;
};
inputCheck checkInput(proto::wire w);

// Calls `f(key, value)` for each "key=value" pair of a query string (the
// text after "?"), in order, until it returns true; a pair without "=" has
// an empty value. Nothing is percent-decoded.
template <class F>
void eachQueryPair(std::string_view query, F f) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (f(pair.substr(0, eq), value)) return;
  }
}

// The raw value of the first pair named `key`, or nothing.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view key);

// The `after` parameter of a frame request's query (the text after "?"): an
// unsigned decimal number; 0 when missing or malformed, the largest 64-bit
// value when too large.
std::uint64_t frameAfter(std::string_view query);

}  // namespace morvek::ui
