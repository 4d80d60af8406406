#include "platform/window.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/browser.hpp"
#include "platform/window_hook.hpp"

namespace morvek::platform {

namespace {

std::mutex hookMu;
WindowHook* openHook = nullptr;  // hookMu
bool closePending = false;       // hookMu: asked while nothing was open

}  // namespace

WindowHook::WindowHook(actions a) : act_(std::move(a)) {
  std::lock_guard lock(hookMu);
  openHook = this;
  if (closePending) {
    closePending = false;
    requested_ = true;
  }
}

WindowHook::~WindowHook() {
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
  if (openHook->act_.close) openHook->act_.close();
}

void windowEntryUsed() {
  std::lock_guard lock(hookMu);
  if (openHook != nullptr && openHook->act_.entryUsed) openHook->act_.entryUsed();
}

void renewWindowEntry(const std::string& url) {
  std::lock_guard lock(hookMu);
  if (openHook != nullptr && openHook->act_.renew) openHook->act_.renew(url);
}

namespace {

// The fallback's browsers and launchers. The first browser is the window;
// a renewed way in starts the program once more on the same profile, which
// hands its launcher to the running browser (a stand-in that does not is
// ended with the window). Reached from other threads through the hook.
class browserWindow {
 public:
  browserWindow(std::string program, std::string profile)
      : program_(std::move(program)), profile_(std::move(profile)) {}

  // Writes the next launcher for `url` and starts the browser on it; the
  // first becomes the window. The reason when either fails.
  std::optional<WindowFailure> open(const std::string& url) {
    std::lock_guard g(m_);
    auto launcher = writeLauncher(profile_, ++written_, url);
    if (!launcher.ok()) return WindowFailure{launcher.err->Error(), launcher.err->Error()};
    launchers_.push_back(launcher.value);
    std::optional<errString> startErr;
    auto browser = BrowserProcess::start(
        program_, browserArguments(profile_, fileURL(launcher.value)), startErr);
    if (!browser) {
      const std::string cause = startErr ? startErr->Error() : std::string();
      return WindowFailure{std::string(kBrowserStartFailed) + cause, cause};
    }
    if (closed_) browser->terminate();
    started_.push_back(std::move(browser));
    return std::nullopt;
  }

  // The window: the first browser started.
  BrowserProcess& window() {
    std::lock_guard g(m_);
    return *started_.front();
  }

  // Removes the launchers written so far.
  void removeLaunchers() {
    std::lock_guard g(m_);
    for (const auto& path : launchers_) removeTree(path);
    launchers_.clear();
  }

  // Ends every browser started; later starts are ended at once.
  void terminate() {
    std::lock_guard g(m_);
    closed_ = true;
    for (auto& b : started_) b->terminate();
  }

  // After the window has ended: ends the others and waits for them.
  void reapOthers() {
    std::vector<std::unique_ptr<BrowserProcess>> others;
    {
      std::lock_guard g(m_);
      closed_ = true;
      for (std::size_t i = 1; i < started_.size(); ++i) others.push_back(std::move(started_[i]));
      started_.resize(std::min<std::size_t>(started_.size(), 1));
    }
    for (auto& b : others) {
      b->terminate();
      b->wait();
    }
  }

 private:
  std::mutex m_;
  const std::string program_;
  const std::string profile_;
  unsigned written_ = 0;                                   // m_
  std::vector<std::string> launchers_;                     // m_
  std::vector<std::unique_ptr<BrowserProcess>> started_;  // m_
  bool closed_ = false;                                    // m_
};

}  // namespace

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
  browserWindow browsers(found.value, profile.value);
  std::chrono::steady_clock::time_point started;
  std::optional<errString> waitErr;
  bool closedByRequest = false;
  {
    // Up before the browser starts: its use of the way in may come at once.
    WindowHook hook({
        .close = [&browsers] { browsers.terminate(); },
        .entryUsed = [&browsers] { browsers.removeLaunchers(); },
        .renew =
            [&browsers, &log](const std::string& fresh) {
              if (auto failure = browsers.open(fresh)) log({"jendela baru:", failure->text});
            },
    });
    if (hook.requested()) browsers.terminate();
    if (auto failure = browsers.open(url)) return failure;
    started = std::chrono::steady_clock::now();
    waitErr = browsers.window().wait();
    closedByRequest = hook.requested();
  }
  browsers.reapOthers();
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

std::optional<WindowFailure> showWindow(const std::function<std::string()>& launchURL,
                                        const std::string& appFolder, const WindowLog& log) {
  if (openWebView(launchURL(), appFolder, log)) return std::nullopt;
  return runBrowser(launchURL(), appFolder, log);
}

}  // namespace morvek::platform
