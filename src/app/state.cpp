#include "app/state.hpp"

#include "proto/json_text.hpp"

namespace morvek::app {

namespace json = proto::json;

namespace {

void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(k);
  out += "\":";
}

void text(std::string& out, std::string_view k, std::string_view v) {
  key(out, k);
  json::appendString(out, v);
}

void flag(std::string& out, std::string_view k, bool v) {
  key(out, k);
  out += v ? "true" : "false";
}

}  // namespace

std::string encodeState(const uiState& s) {
  std::string out;
  out.reserve(384);
  out.push_back('{');
  key(out, "t", true);
  json::appendString(out, s.T);
  text(out, "id", s.ID);
  text(out, "password", s.Password);
  text(out, "status", s.Status);
  text(out, "serverHost", s.ServerHost);
  key(out, "serverPort");
  json::appendInt(out, s.ServerPort);
  flag(out, "runServer", s.RunServer);
  text(out, "lan", s.Lan);
  text(out, "relayErr", s.RelayErr);
  flag(out, "controlled", s.Controlled);
  text(out, "controller", s.Controller);
  flag(out, "asking", s.Asking);
  text(out, "asker", s.Asker);
  flag(out, "viewing", s.Viewing);
  text(out, "viewId", s.ViewID);
  text(out, "viewName", s.ViewName);
  flag(out, "ephemeral", s.Ephemeral);
  flag(out, "online", s.Online);
  text(out, "name", s.Name);
  text(out, "relay", s.Relay);
  text(out, "relayAddr", s.RelayAddr);
  text(out, "controlEnc", s.ControlEnc);
  text(out, "controlCode", s.ControlCode);
  text(out, "viewEnc", s.ViewEnc);
  text(out, "viewCode", s.ViewCode);
  flag(out, "plainChoice", s.PlainChoice);
  flag(out, "accessWarn", s.AccessWarn);
  out.push_back('}');
  return out;
}

std::string encodeToast(std::string_view msg) {
  std::string out = "{\"t\":\"toast\",\"msg\":";
  json::appendString(out, msg);
  out.push_back('}');
  return out;
}

}  // namespace morvek::app
