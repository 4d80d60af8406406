// The vocabulary of the relay protocol: the record types, read once when a
// kind-1 payload is decoded, and a builder for every record a side sends.
// The builders' text is exactly that of the same record assembled by hand
// with msgOf and its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/wire.hpp"

namespace morvek::proto {

// A record's "t". Types are told apart by their exact text: "REG" or "reg "
// is no "reg", and a record without "t" has the type unknown.
enum class MsgType : std::uint8_t {
  unknown,  // any other "t", or none
  reg,      // host -> relay: register an ID (id, pw, name, key)
  conn,     // viewer -> relay: ask to control an ID (id, pw, name)
  ok,       // relay -> host or viewer: admitted (role; a viewer's has the host's name)
  err,      // relay -> either: refused or dropped (msg)
  wait,     // relay -> viewer: the host's user is being asked
  ask,      // relay -> host: a viewer asks (name)
  peer,     // relay -> host: the allowed viewer takes control (name)
  allow,    // host -> relay: the request shown is allowed
  deny,     // host -> relay: the request shown is refused
  kick,     // host -> relay: end the current control
  clear,    // relay -> host: no request and no control any more
  bye,      // either way: this side or its partner is leaving
  ping,     // either -> relay: keep-alive
  pong,     // relay -> either: the answer to ping
  pw,       // host -> relay: the host's new password (pw)
  input,    // viewer -> relay -> host: one input event (a, x, y, b, d, vk, down, ext)
  count_
};

// The text of `t` as "t" carries it; empty for unknown.
std::string_view typeName(MsgType t);
// The type whose text is exactly `t`; unknown for any other text.
MsgType typeOf(std::string_view t);

// A decoded kind-1 payload with its type.
struct Record {
  MsgType type = MsgType::unknown;
  wire w;
};

// decodeWire, and the type of what it decoded; nothing where decodeWire
// gives nothing.
std::optional<Record> decodeMessage(std::span<const std::uint8_t> payload);
std::optional<Record> decodeMessage(std::string_view payload);

// The "msg" of an "err" that a peer acts on rather than shows: a host told
// this picks another ID.
inline constexpr std::string_view kErrIDTaken = "id-taken";

// The records as they are sent.
namespace records {
// `hostKey` may be empty: the "reg" of a host that keeps no key.
wire reg(std::string id, std::string pw, std::string name, std::string hostKey = {});
wire conn(std::string id, std::string pw, std::string name);
wire okHost();                        // {"t":"ok","role":"host"}
wire okViewer(std::string hostName);  // {"t":"ok","name":…,"role":"viewer"}
wire err(std::string msg);
wire wait();
wire ask(std::string viewerName);
wire peer(std::string viewerName);
wire allow();
wire deny();
wire kick();
wire clear();
wire bye();
wire ping();
wire pong();
wire pw(std::string password);
// `event` (its action and values) as an input record; its "t" is replaced.
wire input(wire event);
}  // namespace records

}  // namespace morvek::proto
