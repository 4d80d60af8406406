// The host's settings commands: the password, ending a control, the server
// settings.
#include "app/app.hpp"
#include "app/dial.hpp"
#include "app/text.hpp"
#include "proto/messages.hpp"
#include "proto/rules.hpp"
#include "proto/wire.hpp"

namespace morvek::app {

namespace {

// Checks and applies the settings a user changes on the host. The setters refuse bad input with an
// error text before anything is altered. Accepted values enter the shared page_ fields through
// change, which does not publish; saveConfig runs next, and publish then shows them to the open
// streams. Where the server connection depends on the new value, host_.close() comes last.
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

// A blank password gets a generated one even when generate is false. Typed and generated
// candidates pass the same trim and check, and the caller gets back the text as stored.
std::pair<std::string, Error> App::setPassword(std::string_view password, bool generate) {
  std::string candidate;
  if (generate || trimSpace(password).empty()) {
    candidate = newDigits(6);
  } else {
    candidate = password;
  }
  std::string pw(trimSpace(candidate));
  if (!proto::validPw(pw)) return {std::string(), std::string(kBadPassword)};
  page_.change([&](pageFields& f) { f.cfg.Password = pw; });
  saveConfig();
  host_.send(proto::mustJSON(proto::records::pw(pw)));
  page_.publish();
  return {pw, std::nullopt};
}

void App::kickViewer() { host_.endControl(); }

Error App::setRelay(std::string_view relayIn) {
  if (auto err = relaySettingError(relayIn)) return err;
  const std::string setting(trimSpace(relayIn));
  // Compares the trimmed text under the page lock; an equal setting leaves the fields alone, so
  // resubmitting it neither saves nor closes the connection.
  const bool changed = page_.change([&](pageFields& f) {
    if (setting == f.cfg.Relay) return false;
    f.cfg.Relay = setting;
    f.status = "Menyambungkan ke server...";
    f.online = false;
    return true;
  });
  if (!changed) return std::nullopt;
  host_.relayMoved();
  saveConfig();
  page_.publish();
  host_.close();
  return std::nullopt;
}

Error App::updateServer(std::string_view hostIn, std::int64_t port, bool runServer) {
  const std::string_view host = trimSpace(hostIn);
  if (port < 1 || port > 65535) return std::string(kBadPort);
  if (runServer && ephemeral()) return std::string(kSecondWindow);
  if (!runServer && !validHostAddr(host)) return std::string(kBadHost);

  // An empty host gets this far only with runServer on, since validHostAddr refuses it otherwise.
  const std::string stored = host.empty() ? std::string(kDefaultServerHost) : std::string(host);
  const bool unchanged = page_.change([&](pageFields& f) {
    // Must be worked out before the assignments below, which would make every comparison true.
    const bool same = stored == f.cfg.ServerHost && port == f.cfg.ServerPort && runServer == f.cfg.RunServer;
    f.cfg.ServerHost = stored;
    f.cfg.ServerPort = port;
    f.cfg.RunServer = runServer;
    f.status = "Menyambungkan ke server...";
    f.online = false;
    return same;
  });
  saveConfig();
  page_.publish();
  if (!unchanged) {
    syncRelay();
    host_.close();
  }
  return std::nullopt;
}

}  // namespace morvek::app
