#include "platform/console.hpp"

#include <csignal>
#include <cstdio>

#include "platform/win32_api.hpp"

namespace morvek::platform {

// The executable is a GUI-subsystem program and starts without a console, so
// console mode makes one. AllocConsole fails when the process already has a
// console (started from one that it inherited); printing goes to that console
// then, which is just as good.
void openConsole() {
  using AllocConsoleFn = BOOL(WINAPI*)();
  if (auto allocConsole = win32::lookup<AllocConsoleFn>(L"kernel32.dll", "AllocConsole")) {
    allocConsole();
  }

  // Probe the console's output device first: when it cannot be opened,
  // standard output and standard error keep what they had.
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  ::SetStdHandle(STD_ERROR_HANDLE, out);

  // The C runtime's streams (printf, the log on stderr, std::cout through
  // them) are reopened on the same device.
  std::freopen("CONOUT$", "w", stdout);
  std::freopen("CONOUT$", "w", stderr);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// Ctrl+C and Ctrl+Break in the console window.
std::vector<int> interruptSignals() { return {SIGINT, SIGBREAK}; }

// Sockets are not file descriptors of the C runtime on Windows: nothing to raise.
void raiseOpenFileLimit() {}

}  // namespace morvek::platform
