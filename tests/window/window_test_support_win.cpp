/*
 * Gives the helpers their Windows form, passing names and paths to the wide system calls through
 * widen. The browser search is steered through three environment variables that name install
 * folders, which clearCandidates removes and useCandidateUnder sets again in part.
 */
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "platform/text_win.hpp"
#include "window_test_support.hpp"

namespace morvek::testing {

using platform::win::widen;

// This changes the process's own environment block, not the copy the C runtime keeps for getenv.
void setEnv(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

void unsetEnv(const std::string& name) { ::SetEnvironmentVariableW(widen(name).c_str(), nullptr); }

std::string fakeBrowserProgram() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(std::wstring(self, n)).parent_path() / "fake_browser.exe").string();
}

std::string useCandidateUnder(const std::string& root) {
  // Clearing comes first because it also removes the variable set next; the other two stay unset,
  // leaving one root to search.
  clearCandidates();
  setEnv("ProgramFiles(x86)", root + "\\x86");
  return root + "\\x86\\Microsoft\\Edge\\Application\\msedge.exe";
}

void clearCandidates() {
  for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) unsetEnv(name);
}

void installBrokenBrowser(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << "not a program";
}

bool linkFolder(const std::string& link, const std::string& target) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const std::wstring path = widen(link);
  if (!::CreateSymbolicLinkW(path.c_str(), widen(target).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged)) {
    return false;
  }
  // Wine makes one that cannot even be looked at.
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  ::RemoveDirectoryW(path.c_str());
  ::DeleteFileW(path.c_str());
  // Both removals are tried because a link to a folder goes with RemoveDirectoryW and one to a
  // file with DeleteFileW; the call that does not fit just fails.
  return false;
}

void backdate(const std::string& path, std::chrono::hours age) {
  // A folder opens only with backup semantics; its times are set through the
  // handle.
  const HANDLE file = ::CreateFileW(widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A path that cannot be opened is left as it was, with no report to the caller.
  if (file == INVALID_HANDLE_VALUE) return;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  // FILETIME holds a 64-bit count in two halves; joining them lets the subtraction borrow across
  // the halves.
  ULARGE_INTEGER then{};
  then.LowPart = now.dwLowDateTime;
  then.HighPart = now.dwHighDateTime;
  // The count is in steps of 100 ns, 10,000,000 to the second, so an age of 1 hour takes off 3600
  // * 10,000,000 = 36,000,000,000.
  then.QuadPart -= static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::seconds>(age).count()) *
                   10000000ULL;
  const FILETIME changed{then.LowPart, then.HighPart};
  ::SetFileTime(file, nullptr, &changed, &changed);
  ::CloseHandle(file);
}

}  // namespace morvek::testing
