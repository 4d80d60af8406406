#include "app/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/dial.hpp"
#include "app/tasks.hpp"
#include "platform/app_folder.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace morvek::app {

App::App() {
  rootCtx = stop_.get_token();
  rootCancel = [source = stop_]() mutable { source.request_stop(); };
}

std::shared_ptr<App> newApp(bool primary) {
  auto a = std::make_shared<App>();
  a->screen = systemScreen();
  a->token.replace(newToken());
  a->page_.update([primary](pageFields& f) {
    f.cfg = loadConfig();
    f.name = machineName();
    f.ephemeral = !primary;
    f.status = "Menyambungkan ke server...";
    if (!primary) {
      // A second window: a temporary identity (its host key included), no
      // relay, nothing saved. The loaded server host and port stay.
      f.cfg.ID = newDigits(9);
      f.cfg.Password = newDigits(6);
      f.cfg.HostKey = newHostKey();
      f.cfg.RunServer = false;
      f.status = "Jendela kedua memakai ID sementara.";
    }
  });
  // Written back at once, with whatever loading repaired; a first start
  // creates the file here.
  if (primary) a->saveConfig();
  return a;
}

config App::settings() const {
  return page_.read([](const pageFields& f) { return f.cfg; });
}

std::string App::name() const {
  return page_.read([](const pageFields& f) { return f.name; });
}

bool App::ephemeral() const {
  return page_.read([](const pageFields& f) { return f.ephemeral; });
}

std::string App::dialAddr() const {
  return page_.read([](const pageFields& f) { return dialAddrFor(f.cfg.Relay); });
}

void App::spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(std::move(ex), counted(std::move(task), countTask()), asio::detached);
}

void App::saveConfig() {
  if (ephemeral()) return;
  // One save at a time, and the settings are copied only once it is this
  // save's turn: a save that waited never writes older settings over those
  // of the save before it.
  std::lock_guard turn(saveMu_);
  const config copy = settings();
  const std::string text = encodeConfig(copy);
  const std::string dir = appDir();
  if (auto err = platform::replaceFile(platform::joinPath(dir, "config.json.tmp"),
                                       platform::joinPath(dir, "config.json"), text)) {
    platform::logLine({"simpan config:", *err});
  }
}

Error App::run(const runParts& parts) {
  if (!parts.serveUI) return std::string(kNoUIServer);
  setWindowHooks(parts.windowEntryUsed, parts.renewWindowEntry);
  uiServer ui;
  if (auto err = parts.serveUI(*this, ui)) return err;

  // On every way out: shutdown first, then the UI server closes, dropping
  // every open request.
  struct Leave {
    App& app;
    uiServer& ui;
    ~Leave() {
      app.shutdown();
      if (ui.close) ui.close();
    }
  } leave{*this, ui};

  if (parts.startHostLoop) parts.startHostLoop(*this);
  platform::logLine({"ui", ui.url});
  if (!parts.openWindow) return std::string(kNoWindow);
  const runParts::launchSource launch = [&ui] { return ui.launchURL ? ui.launchURL() : ui.url; };
  return parts.openWindow(*this, launch);
}

void App::launchUsed() {
  if (windowEntryUsed_) windowEntryUsed_();
}

void App::accessTaken(const std::string& freshURL) {
  token.replace(newToken());
  platform::logLine({"akses:", "rahasia jendela dipakai dua kali; akses lama dicabut, jendela "
                                "mendapat jalan masuk baru"});
  page_.update([](pageFields& f) { f.accessWarn = true; });
  if (renewWindowEntry_) renewWindowEntry_(freshURL);
}

void App::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    // Ends the host loop with its session, the capture loop and the viewer's
    // keep-alive.
    if (rootCancel) rootCancel();
    // The viewer connection ends next, with a "bye" to the relay that has
    // gone out before this returns; no toast.
    viewer_.endAndWait();
    // Then the host connection, and the in-app relay.
    host_.close();
    inAppRelay_.close();
  });
}

App::~App() {
  blocking_.stop();
  blocking_.join();
  io_.stop();
  io_.join();
  host_.drop();
  viewer_.drop();
  frames_.dropWaiters();
  page_.dropStreams();
}

}  // namespace morvek::app
