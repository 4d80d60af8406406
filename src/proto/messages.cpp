/*
 * Translates between the text of a record's "t" and MsgType, and builds the records to send.
 * Incoming payloads go through decodeWire, then typeOf once, and leave as a Record carrying both
 * type and fields. Outgoing ones mostly start from of(), which takes its text from typeName, so
 * both directions share that one switch; err() and input() get their record elsewhere.
 */
#include "proto/messages.hpp"

namespace morvek::proto {

std::string_view typeName(MsgType t) {
  switch (t) {
    case MsgType::reg: return "reg";
    case MsgType::conn: return "conn";
    case MsgType::ok: return "ok";
    case MsgType::err: return "err";
    case MsgType::wait: return "wait";
    case MsgType::ask: return "ask";
    case MsgType::peer: return "peer";
    case MsgType::allow: return "allow";
    case MsgType::deny: return "deny";
    case MsgType::kick: return "kick";
    case MsgType::clear: return "clear";
    case MsgType::bye: return "bye";
    case MsgType::ping: return "ping";
    case MsgType::pong: return "pong";
    case MsgType::pw: return "pw";
    case MsgType::input: return "input";
    // Both give empty text; with no default label, a compiler can warn of an enumerator added
    // without a case.
    case MsgType::unknown:
    case MsgType::count_:
      break;
  }
  return {};
}

MsgType typeOf(std::string_view t) {
  // Tries the values from 0 up to count_, so the enumerators must stay contiguous with count_
  // last. An empty `t` matches unknown at once, as its text is empty too.
  for (int i = 0; i < static_cast<int>(MsgType::count_); ++i) {
    const auto type = static_cast<MsgType>(i);
    if (typeName(type) == t) return type;
  }
  return MsgType::unknown;
}

namespace {

std::optional<Record> withType(std::optional<wire> w) {
  if (!w) return std::nullopt;
  // Read before the move below, which may leave w->T empty.
  const MsgType type = typeOf(w->T);
  return Record{type, std::move(*w)};
}

}  // namespace

std::optional<Record> decodeMessage(std::string_view payload) { return withType(decodeWire(payload)); }

std::optional<Record> decodeMessage(std::span<const std::uint8_t> payload) {
  return withType(decodeWire(payload));
}

namespace records {

namespace {

wire of(MsgType t) { return msgOf(std::string(typeName(t))); }

wire named(MsgType t, std::string name) {
  wire w = of(t);
  w.Name = std::move(name);
  return w;
}

// Shared by reg and conn, which differ in type and in the key that reg adds.
wire credentials(MsgType t, std::string id, std::string pw, std::string name) {
  wire w = named(t, std::move(name));
  w.ID = std::move(id);
  w.Pw = std::move(pw);
  return w;
}

}  // namespace

wire reg(std::string id, std::string pw, std::string name, std::string hostKey) {
  wire w = credentials(MsgType::reg, std::move(id), std::move(pw), std::move(name));
  w.Key = std::move(hostKey);
  return w;
}

wire conn(std::string id, std::string pw, std::string name) {
  return credentials(MsgType::conn, std::move(id), std::move(pw), std::move(name));
}

wire okHost() {
  wire w = of(MsgType::ok);
  w.Role = "host";
  return w;
}

wire okViewer(std::string hostName) {
  wire w = named(MsgType::ok, std::move(hostName));
  w.Role = "viewer";
  return w;
}

wire err(std::string msg) { return errOf(std::move(msg)); }
wire wait() { return of(MsgType::wait); }
wire ask(std::string viewerName) { return named(MsgType::ask, std::move(viewerName)); }
wire peer(std::string viewerName) { return named(MsgType::peer, std::move(viewerName)); }
wire allow() { return of(MsgType::allow); }
wire deny() { return of(MsgType::deny); }
wire kick() { return of(MsgType::kick); }
wire clear() { return of(MsgType::clear); }
wire bye() { return of(MsgType::bye); }
wire ping() { return of(MsgType::ping); }
wire pong() { return of(MsgType::pong); }

wire pw(std::string password) {
  wire w = of(MsgType::pw);
  w.Pw = std::move(password);
  return w;
}

wire input(wire event) {
  // Overwrites whatever type the caller's record had; the other fields go out as they came.
  event.T = typeName(MsgType::input);
  return event;
}

}  // namespace records

}  // namespace morvek::proto
