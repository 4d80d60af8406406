// The fallback browser's platform side: finding an installed Edge or Chrome,
// its throw-away profile folder, and its process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/outcome.hpp"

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

// `path` as a file:// URL: separators as "/", a drive letter after a "/",
// and every byte but letters, digits and "-._~/:" percent-encoded.
std::string fileURL(const std::string& path);

// Writes the launcher "launch-<n>.html" into the profile folder `profile`:
// a page that sends the browser on to `url` at once (and keeps it out of the
// referrer). The file is owner-only, as the folder is. Returns its path, or
// the reason it could not be written.
Outcome<std::string> writeLauncher(const std::string& profile, unsigned n, const std::string& url);

// Makes a new folder "ui-" and a random number in `parent`, owner-only, with
// this process recorded in it as its owner. Returns its path, or the reason
// it could not be made.
Outcome<std::string> makeProfileFolder(const std::string& parent);

// Removes `path` and everything in it; failures are ignored. A link (or
// junction) met on the way is removed itself, never followed.
void removeTree(const std::string& path);

// A process as a profile folder records its owner: the process id and when
// the process started, in the system's own units (0 when unknown). The start
// time tells the owner from a later process that got the same id.
struct ProcessStamp {
  std::uint64_t pid = 0;
  std::uint64_t started = 0;
};

// This process.
ProcessStamp currentProcess();

// Whether the process `owner` names still runs: its id belongs to a live
// process that started at `owner.started` (at any time, when that is 0 or
// cannot be read). A process that cannot be looked at (another user's) counts
// as running.
bool processRunning(const ProcessStamp& owner);

// Writes `owner` into the profile folder `profile`; false if it could not.
bool recordProfileOwner(const std::string& profile, const ProcessStamp& owner);

// A folder directly in a parent folder whose name starts with "ui-", a real
// folder (links and junctions are left out), with the time it last changed.
struct ProfileFolder {
  std::string path;
  std::chrono::system_clock::time_point changed;
};

// The "ui-" folders of `parent`; none when it cannot be read.
std::vector<ProfileFolder> listProfileFolders(const std::string& parent);

// Removes the profile folders in `parent` that crashed runs left behind:
// those whose recorded owner no longer runs, and those without a readable
// record (made by an older version) that have not changed for a day. Links
// named "ui-..." are neither followed nor removed.
void sweepStaleProfiles(const std::string& parent);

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
