#include <windows.h>

#include <filesystem>
#include <fstream>

#include "platform/text_win.hpp"
#include "window_test_support.hpp"

namespace morvek::testing {

using platform::win::widen;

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

}  // namespace morvek::testing
