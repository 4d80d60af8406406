// The web-view window on Windows. WebView2 is not part of this build, so the
// web view is never available: the data folder is made as for a real one,
// and the instance goes on to the browser fallback.

#include <windows.h>

#include "platform/app_folder.hpp"
#include "platform/text_win.hpp"
#include "platform/window.hpp"

namespace morvek::platform {

namespace {

// Makes `path` and its missing parents; the reason on failure.
std::optional<std::string> makeDirs(const std::wstring& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return std::nullopt;
  DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::nullopt;
    }
  } else if (code == ERROR_PATH_NOT_FOUND) {
    const auto cut = path.find_last_of(L"\\/", path.size() > 1 ? path.size() - 2 : 0);
    if (cut != std::wstring::npos && cut > 0 && path[cut - 1] != L':') {
      if (auto err = makeDirs(path.substr(0, cut))) return err;
      if (::CreateDirectoryW(path.c_str(), nullptr)) return std::nullopt;
      code = ::GetLastError();
    }
  }
  return "mkdir " + win::narrow(path) + ": " + win::errorText(code);
}

}  // namespace

bool openWebView(const std::string&, const std::string& appFolder, const WindowLog& log) {
  if (auto err = makeDirs(win::widen(joinPath(appFolder, "wv")))) {
    log({"webview data:", *err});
    return false;
  }
  log({"webview2 tidak tersedia"});
  return false;
}

}  // namespace morvek::platform
