// The fallback browser's platform side: finding an installed Edge or Chrome,
// its throw-away profile folder, and its process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.hpp"

namespace morvek::platform {

// The first candidate browser program that exists and is not a folder, or
// kBrowserNotFound. Windows: msedge.exe under ProgramFiles(x86), ProgramFiles
// and LOCALAPPDATA, then chrome.exe under ProgramFiles, ProgramFiles(x86) and
// LOCALAPPDATA; a candidate whose variable is empty or unset is skipped.
// Elsewhere: microsoft-edge, microsoft-edge-stable, google-chrome,
// google-chrome-stable, chromium, chromium-browser, each looked for in the
// absolute folders of PATH, as an executable file.
Outcome<std::string> findBrowser();

// The ten arguments of the browser's command line, in their order.
std::vector<std::string> browserArguments(const std::string& profile, const std::string& url);

// Makes a new folder "ui-" and a random number in `parent`, owner-only.
// Returns its path, or the reason it could not be made.
Outcome<std::string> makeProfileFolder(const std::string& parent);

// Removes `path` and everything in it; failures are ignored.
void removeTree(const std::string& path);

// A started program: no input, output discarded, no handles of ours.
// `wait` runs on one thread; `terminate` may be called from any other
// meanwhile, and before or after the program ended.
class BrowserProcess {
 public:
  // The program with `args` (not counting the program itself), or the
  // reason it could not be started.
  static std::unique_ptr<BrowserProcess> start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               std::optional<errString>& err);
  virtual ~BrowserProcess() = default;

  // Waits for the end. An error for a failure exit status, a death by a
  // signal, or a failed wait.
  virtual std::optional<errString> wait() = 0;
  // Asks the program to end; no effect once it has ended.
  virtual void terminate() = 0;
};

}  // namespace morvek::platform
