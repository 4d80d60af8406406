/*
 * Picks one of three runs from the first argument: print an information text and exit, run the
 * server mode, or start the desktop application. Any other first argument, or none, leads to the
 * desktop run, which receives its UI and window functions through the parts structure.
 */
#include <optional>
#include <string_view>
#include <vector>

#include <cstdio>

#include "app/config.hpp"
#include "app/desktop.hpp"
#include "cli_info.hpp"
#include "platform/console.hpp"
#include "platform/dpi.hpp"
#include "platform/log.hpp"
#include "platform/window.hpp"
#include "server_mode.hpp"
#include "ui/server.hpp"

int main(int argc, char** argv) {
  if (argc >= 2) {
    // A string_view must not be built from a null pointer; the empty string makes programName fall
    // back to "morvek".
    if (const auto info = morvek::infoFor(argv[1], morvek::programName(argv[0] ? argv[0] : ""))) {
      morvek::platform::attachParentConsole();
      std::fputs(info->c_str(), stdout);
      std::fflush(stdout);
      return 0;
    }
  }
  morvek::platform::enableDPI();
  if (argc >= 2 && std::string_view(argv[1]) == "--server") {
    // Skips the program name and "--server": "morvek --server 9000" passes just "9000".
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    return morvek::runServerOnly(args);
  }
  morvek::app::runParts parts;
  parts.serveUI = morvek::ui::serveUI;
  parts.startHostLoop = [](morvek::app::App& a) { a.startHostLoop(); };
  parts.openWindow = [](morvek::app::App&,
                        const morvek::app::runParts::launchSource& launch) -> morvek::app::Error {
    const morvek::platform::WindowLog log = [](std::initializer_list<std::string_view> parts) {
      morvek::platform::logLine(parts);
    };
    // A failure's text becomes the returned error; nullopt below means success.
    if (auto failure = morvek::platform::showWindow(launch, morvek::app::appDir(), log)) {
      return failure->text;
    }
    return std::nullopt;
  };
  parts.closeWindow = morvek::platform::closeWindow;
  parts.windowEntryUsed = morvek::platform::windowEntryUsed;
  parts.renewWindowEntry = morvek::platform::renewWindowEntry;
  return morvek::app::desktopMain(parts);
}
