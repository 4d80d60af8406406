#include "app/app.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/dial.hpp"
#include "platform/app_folder.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "relay/relay.hpp"

namespace morvek::app {

std::shared_ptr<App> newApp(bool primary) {
  auto a = std::make_shared<App>();
  a->cfg = loadConfig();
  a->rootCtx = a->stop_.get_token();
  a->rootCancel = [source = a->stop_]() mutable { source.request_stop(); };
  a->name = machineName();
  a->screen = systemScreen();
  a->token = newToken();
  a->ephemeral = !primary;
  a->status = "Menyambungkan ke server...";
  if (primary) {
    // Written back at once, with whatever loading repaired; a first start
    // creates the file here.
    a->saveConfig();
  } else {
    // A second window: a temporary identity, no relay, nothing saved. The
    // loaded server host and port stay.
    a->cfg.ID = newDigits(9);
    a->cfg.Password = newDigits(6);
    a->cfg.RunServer = false;
    a->status = "Jendela kedua memakai ID sementara.";
  }
  return a;
}

std::string App::dialAddr() {
  std::lock_guard g(mu);
  return dialAddrLocked();
}

std::string App::dialAddrLocked() const { return chooseDialAddr(std::getenv("MORVEK_RELAY"), cfg.Relay); }

void App::saveConfig() {
  if (ephemeral) return;
  // One save at a time, and the settings are copied only once it is this
  // save's turn: a save that waited never writes older settings over those
  // of the save before it.
  std::lock_guard turn(saveMu_);
  config copy;
  {
    std::lock_guard g(mu);
    copy = cfg;
  }
  const std::string text = encodeConfig(copy);
  const std::string dir = appDir();
  if (auto err = platform::replaceFile(platform::joinPath(dir, "config.json.tmp"),
                                       platform::joinPath(dir, "config.json"), text)) {
    platform::logLine({"simpan config:", *err});
  }
}

Error App::run(const runParts& parts) {
  if (!parts.serveUI) return std::string(kNoUIServer);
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
  return parts.openWindow(*this, ui.launchURL ? ui.launchURL() : ui.url);
}

void App::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    // Ends the host loop with its session, the capture loop and the viewer's
    // keep-alive.
    if (rootCancel) rootCancel();
    // The viewer connection ends next, with a "bye" to the relay that has
    // gone out before this returns; no toast.
    endViewAndWait();
    // Then the host connection.
    closeHost();

    std::shared_ptr<::morvek::relay::Relay> r;
    {
      std::lock_guard g(relayMu);
      r = std::move(relay);
      relay.reset();
    }
    if (r) r->Close();
  });
}

App::~App() {
  blocking_.stop();
  blocking_.join();
  io_.stop();
  io_.join();
  {
    std::lock_guard g(mu);
    hostSend = {};
    hostConn.reset();
    viewSend = {};
    viewConn.reset();
    frameWaiters.clear();
    sse.clear();
  }
}

void App::endViewAndWait() {
  try {
    asio::co_spawn(executor(), endView(std::string()), asio::use_future).get();
  } catch (const std::exception&) {
  }
}

}  // namespace morvek::app
