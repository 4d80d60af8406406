// The fallback browser on Windows: Edge or Chrome in their program folders,
// started with CreateProcessW.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "platform/app_folder.hpp"
#include "platform/browser.hpp"
#include "platform/text_win.hpp"
#include "platform/window.hpp"

namespace morvek::platform {

namespace {

struct Candidate {
  const wchar_t* variable;
  const char* relative;
};

// Edge in the 32-bit program folder first, Chrome in the 64-bit one first.
constexpr Candidate kCandidates[] = {
    {L"ProgramFiles(x86)", "Microsoft\\Edge\\Application\\msedge.exe"},
    {L"ProgramFiles", "Microsoft\\Edge\\Application\\msedge.exe"},
    {L"LOCALAPPDATA", "Microsoft\\Edge\\Application\\msedge.exe"},
    {L"ProgramFiles", "Google\\Chrome\\Application\\chrome.exe"},
    {L"ProgramFiles(x86)", "Google\\Chrome\\Application\\chrome.exe"},
    {L"LOCALAPPDATA", "Google\\Chrome\\Application\\chrome.exe"},
};

std::wstring environmentValue(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

// One argument quoted for the command line as the C runtime splits it:
// backslashes are literal except before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

class WinBrowser final : public BrowserProcess {
 public:
  explicit WinBrowser(HANDLE process) : process_(process) {}
  ~WinBrowser() override {
    if (!waited_) {
      terminate();
      ::WaitForSingleObject(process_, INFINITE);
    }
    ::CloseHandle(process_);
  }

  std::optional<errString> wait() override {
    waited_ = true;
    if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
      return errString(win::errorText(::GetLastError()));
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return errString(win::errorText(::GetLastError()));
    if (code == 0) return std::nullopt;
    return errString("exit status " + std::to_string(code));
  }

  // The handle stays valid until we close it, so this can never reach
  // another process.
  void terminate() override {
    std::lock_guard lock(mu_);
    if (!ended_) ::TerminateProcess(process_, 1);
  }

 private:
  HANDLE process_;
  std::mutex mu_;
  bool ended_ = false;   // mu_
  bool waited_ = false;  // the waiting thread's own
};

}  // namespace

Outcome<std::string> findBrowser() {
  for (const Candidate& c : kCandidates) {
    const std::wstring folder = environmentValue(c.variable);
    if (folder.empty()) continue;
    std::string path = joinPath(win::narrow(folder), c.relative);
    const DWORD attributes = ::GetFileAttributesW(win::widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return {std::move(path), std::nullopt};
    }
  }
  return {{}, errString(std::string(kBrowserNotFound))};
}

// A folder in the user's own application folder is reachable by that user
// (and the system) only, which is what owner-only permission asks for.
Outcome<std::string> makeProfileFolder(const std::string& parent) {
  std::random_device random;
  DWORD code = ERROR_ALREADY_EXISTS;
  std::string path;
  for (int attempt = 0; attempt < 100 && code == ERROR_ALREADY_EXISTS; ++attempt) {
    path = joinPath(parent, "ui-" + std::to_string(random()));
    if (::CreateDirectoryW(win::widen(path).c_str(), nullptr)) {
      // Without the record the folder is still swept, only later.
      recordProfileOwner(path, currentProcess());
      return {std::move(path), std::nullopt};
    }
    code = ::GetLastError();
  }
  return {{}, errString("mkdir " + path + ": " + win::errorText(code))};
}

namespace {

// Depth first, each entry visited once. std::filesystem::remove_all is not
// used here: a file that one of the browser's helper processes still holds
// open stays listed after its deletion until the handle closes, and
// libstdc++'s remove_all was seen walking such a folder again and again
// instead of giving up on it. Nor does libstdc++ tell a link or junction from
// what it points at on Windows. Here a reparse point (a symbolic link, a
// junction) is removed as the link itself; RemoveDirectoryW and DeleteFileW
// never act on its target.
void removeEntries(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::vector<std::wstring> children;
    WIN32_FIND_DATAW found;
    const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") children.push_back(path + L"\\" + found.cFileName);
      } while (::FindNextFileW(find, &found));
      ::FindClose(find);
    }
    for (const auto& child : children) removeEntries(child);
  }
  if (folder) {
    ::RemoveDirectoryW(path.c_str());
  } else {
    ::DeleteFileW(path.c_str());
  }
}

std::uint64_t fileTimeValue(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// FILETIME counts 100 ns steps from 1601-01-01; the system clock, from 1970.
std::chrono::system_clock::time_point fromFileTime(const FILETIME& time) {
  constexpr std::uint64_t k1601To1970 = 116444736000000000;
  const auto since1970 = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(fileTimeValue(time) - k1601To1970));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
}

// The process's creation time, or 0.
std::uint64_t processStarted(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return fileTimeValue(created);
}

}  // namespace

void removeTree(const std::string& path) { removeEntries(win::widen(path)); }

ProcessStamp currentProcess() {
  return {::GetCurrentProcessId(), processStarted(::GetCurrentProcess())};
}

bool processRunning(const ProcessStamp& owner) {
  if (owner.pid == 0 || owner.pid > MAXDWORD) return false;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                       static_cast<DWORD>(owner.pid));
  if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  // A process that has ended stays open to whoever still holds a handle.
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                       (owner.started == 0 || processStarted(process) == owner.started);
  ::CloseHandle(process);
  return running;
}

std::vector<ProfileFolder> listProfileFolders(const std::string& parent) {
  std::vector<ProfileFolder> folders;
  WIN32_FIND_DATAW found;
  const HANDLE find = ::FindFirstFileW(win::widen(joinPath(parent, "ui-*")).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return folders;
  do {
    const std::string name = win::narrow(found.cFileName);
    // The pattern matches short names too; only the long name counts.
    if (name.rfind("ui-", 0) != 0) continue;
    std::string path = joinPath(parent, name);
    // The entry's own attributes, asked again: Wine's listing reports a
    // symbolic link to a folder as the folder itself.
    const DWORD attributes = ::GetFileAttributesW(win::widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    folders.push_back({std::move(path), fromFileTime(found.ftLastWriteTime)});
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return folders;
}

std::unique_ptr<BrowserProcess> BrowserProcess::start(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::optional<errString>& err) {
  const std::wstring application = win::widen(program);
  std::wstring line;
  appendQuoted(line, application);
  for (const auto& a : args) appendQuoted(line, win::widen(a));

  // No handles of ours are inherited and no console is shared: the browser
  // reads nothing from us and its output goes nowhere.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                        &info)) {
    err = errString(win::errorText(::GetLastError()));
    return nullptr;
  }
  ::CloseHandle(info.hThread);
  return std::make_unique<WinBrowser>(info.hProcess);
}

}  // namespace morvek::platform
