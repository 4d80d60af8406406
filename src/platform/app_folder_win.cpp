#include "platform/app_folder.hpp"

#include <windows.h>

#include <cstdlib>

#include "platform/text_win.hpp"

namespace morvek::platform {

namespace {

// Makes `path` and its missing parents. Windows grants a folder in the
// user's profile to that user alone already.
void makeDirs(const std::wstring& path) {
  if (path.empty()) return;
  if (::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) return;
  if (::GetLastError() != ERROR_PATH_NOT_FOUND) return;
  const auto cut = path.find_last_of(L"\\/", path.size() > 1 ? path.size() - 2 : 0);
  if (cut == std::wstring::npos || cut == 0 || path[cut - 1] == L':') return;
  makeDirs(path.substr(0, cut));
  ::CreateDirectoryW(path.c_str(), nullptr);
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(name);
  return out;
}

std::string appDir() {
  // APPDATA is the per-user configuration folder on Windows.
  const wchar_t* v = ::_wgetenv(L"APPDATA");
  std::string base = v ? win::narrow(v) : std::string();
  if (base.empty()) base = ".";
  std::string dir = joinPath(base, "MorvekRemote");
  makeDirs(win::widen(dir));
  return dir;
}

}  // namespace morvek::platform
