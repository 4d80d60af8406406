#include "platform/window.hpp"

#include <chrono>
#include <mutex>

#include "platform/browser.hpp"
#include "platform/window_close.hpp"

namespace morvek::platform {

namespace {

std::mutex hookMu;
CloseHook* openHook = nullptr;  // hookMu
bool closePending = false;      // hookMu: asked while nothing was open

}  // namespace

CloseHook::CloseHook(std::function<void()> close) : close_(std::move(close)) {
  std::lock_guard lock(hookMu);
  openHook = this;
  if (closePending) {
    closePending = false;
    requested_ = true;
  }
}

CloseHook::~CloseHook() {
  std::lock_guard lock(hookMu);
  if (openHook == this) openHook = nullptr;
}

void closeWindow() {
  std::lock_guard lock(hookMu);
  if (openHook == nullptr) {
    closePending = true;
    return;
  }
  openHook->requested_ = true;
  if (openHook->close_) openHook->close_();
}

std::optional<WindowFailure> runBrowser(const std::string& url, const std::string& appFolder,
                                        const WindowLog& log) {
  sweepStaleProfiles(appFolder);
  auto found = findBrowser();
  if (!found.ok()) return WindowFailure{found.err->Error(), {}};
  auto profile = makeProfileFolder(appFolder);
  if (!profile.ok()) return WindowFailure{profile.err->Error(), {}};
  // Removed on every way out from here, whatever the browser did.
  struct RemoveProfile {
    const std::string& path;
    ~RemoveProfile() { removeTree(path); }
  } removeProfile{profile.value};

  log({"browser", found.value});
  std::optional<errString> startErr;
  auto browser = BrowserProcess::start(found.value, browserArguments(profile.value, url), startErr);
  if (!browser) {
    const std::string cause = startErr ? startErr->Error() : std::string();
    return WindowFailure{std::string(kBrowserStartFailed) + cause, cause};
  }
  const auto started = std::chrono::steady_clock::now();
  std::optional<errString> waitErr;
  bool closedByRequest = false;
  {
    CloseHook hook([&browser] { browser->terminate(); });
    if (hook.requested()) browser->terminate();
    waitErr = browser->wait();
    closedByRequest = hook.requested();
  }
  // A browser that hands the page to one already running ends at once; so
  // does one that cannot show it. Only a short life counts as a failure.
  if (closedByRequest || std::chrono::steady_clock::now() - started >= std::chrono::seconds(2)) {
    return std::nullopt;
  }
  if (waitErr) {
    return WindowFailure{std::string(kBrowserFailed) + waitErr->Error(), waitErr->Error()};
  }
  return WindowFailure{std::string(kBrowserClosedAtOnce), {}};
}

std::optional<WindowFailure> showWindow(const std::string& url, const std::string& appFolder,
                                        const WindowLog& log) {
  if (openWebView(url, appFolder, log)) return std::nullopt;
  return runBrowser(url, appFolder, log);
}

}  // namespace morvek::platform
