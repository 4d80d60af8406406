// What the page shows, as it travels on the state event stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvek::app {

// The full state snapshot. Encoded without white space, every key always
// present, in field order.
struct uiState {
  std::string T = "state";    // "t"
  std::string ID;             // "id"
  std::string Password;       // "password"
  std::string Status;         // "status"
  std::string ServerHost;     // "serverHost"
  std::int64_t ServerPort = 0;  // "serverPort"
  bool RunServer = false;     // "runServer": the in-app relay is meant to run
  std::string Lan;            // "lan"
  std::string RelayErr;       // "relayErr"
  bool Controlled = false;    // "controlled"
  std::string Controller;     // "controller"
  bool Asking = false;        // "asking"
  std::string Asker;          // "asker"
  bool Viewing = false;       // "viewing"
  std::string ViewID;         // "viewId"
  std::string ViewName;       // "viewName"
  bool Ephemeral = false;     // "ephemeral"
  bool Online = false;        // "online"
  std::string Name;           // "name"
  std::string Relay;          // "relay": the relay chosen in the page, or empty
  std::string RelayAddr;      // "relayAddr": the address host and viewer dial
  // How the session is protected: "e2e" (sealed end to end), "plain" (in
  // clear through the relay), or empty while not known or not in one. The
  // codes are the ones both sides compare while "e2e".
  std::string ControlEnc;     // "controlEnc": the control of this computer
  std::string ControlCode;    // "controlCode"
  std::string ViewEnc;        // "viewEnc": the viewing of a partner
  std::string ViewCode;       // "viewCode"
  // The control of this computer came without an offer of encryption and
  // waits for its user's choice: go on in clear, or end it.
  bool PlainChoice = false;   // "plainChoice"
  // The window's one-time way in was presented twice: someone else may
  // have had it. Every cookie given out before was revoked and the window
  // was given a fresh way in.
  bool AccessWarn = false;    // "accessWarn"

  bool operator==(const uiState&) const = default;
};

std::string encodeState(const uiState& s);

// {"t":"toast","msg":...}
std::string encodeToast(std::string_view msg);

}  // namespace morvek::app
