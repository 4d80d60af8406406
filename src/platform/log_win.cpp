#include <windows.h>

#include <atomic>

#include "platform/app_folder.hpp"
#include "platform/log.hpp"
#include "platform/text_win.hpp"

namespace morvek::platform {

namespace {

// The log's destination: standard error until `setupLog` opens the file,
// which then stays open for the life of the process.
std::atomic<HANDLE> logFile{nullptr};

}  // namespace

void setupLog() {
  const std::string path = joinPath(appDir(), "app.log");
  // FILE_APPEND_DATA alone: every write lands at the end of the file, so two
  // instances sharing the file never overwrite each other's lines.
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  logFile.store(h);
}

void logLine(std::initializer_list<std::string_view> parts) {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  const std::string line = formatLogLine(
      {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond}, parts);
  HANDLE h = logFile.load();
  if (!h) h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!h || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace morvek::platform
