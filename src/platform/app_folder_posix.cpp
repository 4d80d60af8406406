#include "platform/app_folder.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/types.h>

namespace morvek::platform {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// XDG_CONFIG_HOME when it names an absolute path, else ~/.config; empty when
// neither is known.
std::string userConfigDir() {
  std::string xdg = envOr("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  const std::string home = envOr("HOME");
  if (home.empty()) return {};
  return joinPath(home, ".config");
}

// mkdir -p with mode 0700 for every folder it makes. Existing folders keep
// their permissions.
void makeDirs(const std::string& path) {
  if (path.empty()) return;
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) return;
  const auto cut = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (cut == std::string::npos || cut == 0) return;
  makeDirs(path.substr(0, cut));
  ::mkdir(path.c_str(), 0700);
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string appDir() {
  std::string base = envOr("APPDATA");
  if (base.empty()) base = userConfigDir();
  if (base.empty()) base = ".";
  std::string dir = joinPath(base, "MorvekRemote");
  makeDirs(dir);
  return dir;
}

}  // namespace morvek::platform
