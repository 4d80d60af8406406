// The host's settings commands: the password, ending a control, the server
// settings.
#include "app/app.hpp"
#include "app/dial.hpp"
#include "app/text.hpp"
#include "proto/rules.hpp"
#include "proto/wire.hpp"

namespace morvek::app {

namespace {

constexpr std::string_view kBadPassword = "Password minimal 4 karakter, tanpa simbol aneh";
constexpr std::string_view kBadPort = "Port harus antara 1 dan 65535";
constexpr std::string_view kSecondWindow = "Jendela kedua tidak bisa menjadi server";
constexpr std::string_view kBadHost = "Isi alamat server, misalnya 192.168.1.20";

// 1 to 253 bytes, no space, tab, slash or backslash.
bool validHostAddr(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return host.find_first_of(" \t/\\") == std::string_view::npos;
}

}  // namespace

std::pair<std::string, Error> App::setPassword(std::string_view password, bool generate) {
  std::string candidate;
  if (generate || trimSpace(password).empty()) {
    candidate = newDigits(6);
  } else {
    candidate = password;
  }
  std::string pw(trimSpace(candidate));
  if (!proto::validPw(pw)) return {std::string(), std::string(kBadPassword)};
  {
    std::lock_guard g(mu);
    cfg.Password = pw;
  }
  saveConfig();
  proto::wire w = proto::msgOf("pw");
  w.Pw = pw;
  sendHost(proto::mustJSON(w));
  uiState snap;
  {
    std::lock_guard g(mu);
    snap = snapshotLocked();
  }
  pushState(snap);
  return {pw, std::nullopt};
}

void App::kickViewer() { sendHost(proto::mustJSON(proto::msgOf("kick"))); }

Error App::setRelay(std::string_view relayIn) {
  if (auto err = relaySettingError(relayIn)) return err;
  const std::string setting(trimSpace(relayIn));
  uiState snap;
  {
    std::lock_guard g(mu);
    if (setting == cfg.Relay) return std::nullopt;
    cfg.Relay = setting;
    status = "Menyambungkan ke server...";
    online = false;
    relayChanged.request_stop();
    relayChanged = std::stop_source();
    snap = snapshotLocked();
  }
  saveConfig();
  pushState(snap);
  closeHost();
  return std::nullopt;
}

Error App::updateServer(std::string_view hostIn, std::int64_t port, bool runServer) {
  const std::string_view host = trimSpace(hostIn);
  if (port < 1 || port > 65535) return std::string(kBadPort);
  if (runServer && ephemeral) return std::string(kSecondWindow);
  if (!runServer && !validHostAddr(host)) return std::string(kBadHost);

  bool unchanged;
  uiState snap;
  {
    std::lock_guard g(mu);
    const std::string stored = host.empty() ? std::string(kDefaultServerHost) : std::string(host);
    unchanged = stored == cfg.ServerHost && port == cfg.ServerPort && runServer == cfg.RunServer;
    cfg.ServerHost = stored;
    cfg.ServerPort = port;
    cfg.RunServer = runServer;
    status = "Menyambungkan ke server...";
    online = false;
    snap = snapshotLocked();
  }
  saveConfig();
  pushState(snap);
  if (!unchanged) {
    syncRelay();
    closeHost();
  }
  return std::nullopt;
}

}  // namespace morvek::app
