#include "platform/browser.hpp"

namespace morvek::platform {

std::vector<std::string> browserArguments(const std::string& profile, const std::string& url) {
  return {
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-extensions",
      "--disable-features=Translate",
      "--hide-crash-restore-bubble",
      "--noerrdialogs",
      "--window-size=1100,760",
      "--app=" + url,
  };
}

}  // namespace morvek::platform
