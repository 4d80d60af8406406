// Helpers of the application core tests: a private application folder per
// test, whole-file reads and writes, and child processes of this test binary.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "platform/app_folder.hpp"

namespace morvek::test {

inline void setEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnv(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setEnv(name, *value);
    else unsetEnv(name);
  }
  ~ScopedEnv() {
    if (old_) setEnv(name_, *old_);
    else unsetEnv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Removes a folder and everything in it as far as it can, visiting each entry
// once. Unlike std::filesystem::remove_all it never retries: on Windows a file
// that is still open (the process-wide log is never closed) stays listed after
// its deletion until the handle is closed, and remove_all then walks the same
// folder again and again.
inline void removeTree(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& c : children) removeTree(c);
  }
  fs::remove(p, ec);
}

// A fresh temporary folder, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    const auto base = fs::temp_directory_path();
    for (int i = 0;; ++i) {
      auto p = base / ("morvek-app-test-" + std::to_string(std::rand()) + "-" + std::to_string(i));
      std::error_code ec;
      if (fs::create_directory(p, ec)) {
        path_ = p.string();
        break;
      }
    }
  }
  ~TempDir() { removeTree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points APPDATA at a fresh folder: the application folder of the test.
class AppHome {
 public:
  AppHome() : env_("APPDATA", tmp_.path()) {}
  std::string dir() const { return platform::joinPath(tmp_.path(), "MorvekRemote"); }
  std::string file(const std::string& name) const { return platform::joinPath(dir(), name); }
  const std::string& base() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  ScopedEnv env_;
};

inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool isDigits(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

#if !defined(_WIN32)
// A child process running this test binary with "--helper" and `args`, with
// pipes on its standard input and output and its standard error in a file.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::string& stderrPath = "/dev/null");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of the child's output without its line feed; nothing at its end.
  std::optional<std::string> readLine();
  // Ends the child's input: helpers that wait for it then exit.
  void closeInput();
  void kill(int sig);
  // The exit status, or 128 + signal number.
  int wait();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};
#endif

}  // namespace morvek::test
