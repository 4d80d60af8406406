#include <optional>
#include <string_view>

#include "app/config.hpp"
#include "app/desktop.hpp"
#include "platform/dpi.hpp"
#include "platform/log.hpp"
#include "platform/window.hpp"
#include "server_mode.hpp"
#include "ui/server.hpp"

int main(int argc, char** argv) {
  morvek::platform::enableDPI();
  if (argc >= 2 && std::string_view(argv[1]) == "--server") {
    std::optional<std::string_view> port;
    if (argc >= 3) port = argv[2];
    return morvek::runServerOnly(port);
  }
  morvek::app::runParts parts;
  parts.serveUI = morvek::ui::serveUI;
  parts.startHostLoop = [](morvek::app::App& a) { a.startHostLoop(); };
  parts.openWindow = [](morvek::app::App&, const std::string& url) -> morvek::app::Error {
    const morvek::platform::WindowLog log = [](std::initializer_list<std::string_view> parts) {
      morvek::platform::logLine(parts);
    };
    if (auto failure = morvek::platform::showWindow(url, morvek::app::appDir(), log)) {
      return failure->text;
    }
    return std::nullopt;
  };
  parts.closeWindow = morvek::platform::closeWindow;
  return morvek::app::desktopMain(parts);
}
