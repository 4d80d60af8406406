// The test binary doubles as the helper processes of the tests that need
// more than one process: started with "--helper <name> ...".
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/desktop.hpp"
#include "helpers.hpp"
#include "platform/instance_lock.hpp"
#include "platform/log.hpp"

namespace {

namespace app = morvek::app;
namespace platform = morvek::platform;

// Reports whether this process is primary, then holds its place until its
// input ends.
int lockHelper() {
  std::printf("%s\n", platform::acquirePrimary() ? "primary" : "second");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// A primary instance that saves two settings in turn, forever, reporting
// each finished save.
int saveLoop() {
  auto a = app::newApp(true);
  for (unsigned i = 0;; ++i) {
    a->page().change([i](morvek::app::pageFields& f) {
      f.cfg = (i % 2) ? morvek::test::kSettingsA : morvek::test::kSettingsB;
    });
    a->saveConfig();
    std::printf("saved %u\n", i);
    std::fflush(stdout);
  }
}

// The desktop start-up with the UI server and window of `mode`.
int desktopHelper(std::string_view mode) {
  app::runParts parts;
  if (mode == "listen-fails") {
    parts.serveUI = [](app::App&, app::uiServer&) -> app::Error {
      return std::string("listen tcp 127.0.0.1:0: gagal uji");
    };
  } else if (mode == "nul") {
    parts.serveUI = [](app::App&, app::uiServer&) -> app::Error {
      return std::string("rusak\0tersembunyi", 17);
    };
  } else if (mode == "closes") {
    parts.serveUI = [](app::App&, app::uiServer& ui) -> app::Error {
      ui.url = "http://127.0.0.1:1/";
      return std::nullopt;
    };
    parts.openWindow = [](app::App&, const app::runParts::launchSource&) -> app::Error { return std::nullopt; };
  }
  return app::desktopMain(parts);
}

int logHelper(int argc, char** argv) {
  platform::setupLog();
  for (int i = 0; i < argc; ++i) platform::logLine({"relay:", argv[i]});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--helper") {
    const std::string_view name = argv[2];
    if (name == "lock") return lockHelper();
    if (name == "save-loop") return saveLoop();
    if (name == "desktop" && argc >= 4) return desktopHelper(argv[3]);
    if (name == "log") return logHelper(argc - 3, argv + 3);
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
