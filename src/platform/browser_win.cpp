// The fallback browser on Windows: Edge or Chrome in their program folders,
// started with CreateProcessW.

#include <windows.h>

#include <filesystem>
#include <mutex>
#include <random>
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
    if (::CreateDirectoryW(win::widen(path).c_str(), nullptr)) return {std::move(path), std::nullopt};
    code = ::GetLastError();
  }
  return {{}, errString("mkdir " + path + ": " + win::errorText(code))};
}

namespace {

// Depth first, each entry visited once. std::filesystem::remove_all is not
// used here: a file that one of the browser's helper processes still holds
// open stays listed after its deletion until the handle closes, and
// libstdc++'s remove_all was seen walking such a folder again and again
// instead of giving up on it.
void removeEntries(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::symlink_status(p, ec);
  if (ec) return;
  if (fs::is_directory(status)) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& child : children) removeEntries(child);
  }
  fs::remove(p, ec);
}

}  // namespace

void removeTree(const std::string& path) { removeEntries(std::filesystem::path(win::widen(path))); }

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
