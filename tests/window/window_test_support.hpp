// Helpers for the window tests: temporary folders, the environment, and the
// fake browser program built beside the test executable.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace morvek::testing {

// A new empty folder under the system's temporary folder, removed with the
// object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or, with `unset`, removes) a variable of this process's environment,
// which programs it starts inherit.
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// The fake browser program (fake_browser.cpp), built beside this executable.
std::string fakeBrowserProgram();

// The stand-in for a crashed instance (crashed_instance.cpp), built beside
// this executable.
std::string crashedInstanceProgram();

// Copies the fake browser to `path`, making the folders on the way; on POSIX
// it is made executable.
void installFakeBrowser(const std::string& path);

// Puts a file at `path` that the system cannot start as a program.
void installBrokenBrowser(const std::string& path);

// Points the browser search at a folder under `root` and no other place;
// returns where the first candidate browser is looked for there.
std::string useCandidateUnder(const std::string& root);

// Leaves the browser search nowhere to look.
void clearCandidates();

// The lines of a text file; none when it is missing.
std::vector<std::string> readLines(const std::string& path);

// The names of the entries of `folder` that start with "ui-".
std::vector<std::string> profileFolders(const std::string& folder);

// Makes `link` a symbolic link to the folder `target`. False, leaving
// nothing, where the system cannot make one that works: Wine's links to
// folders cannot be looked at.
bool linkFolder(const std::string& link, const std::string& target);

// Sets the time `path` (a file or folder) last changed to `age` ago.
void backdate(const std::string& path, std::chrono::hours age);

}  // namespace morvek::testing
