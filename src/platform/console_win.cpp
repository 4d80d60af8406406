#include "platform/console.hpp"

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <io.h>

#include "platform/win32_api.hpp"

namespace morvek::platform {

namespace {

// Makes the C runtime stream `stream` write to descriptor `fd`. In a windowed
// program the runtime may have left the standard streams without a descriptor
// (there was no console at start-up), and then freopen cannot revive them
// everywhere; a stream opened on the descriptor takes the old one's place.
void connectStream(std::FILE* stream, int fd) {
  if (_fileno(stream) == fd) return;
#ifdef _UCRT
  std::freopen("CONOUT$", "w", stream);
#else
  if (std::FILE* fresh = _fdopen(fd, "w")) *stream = *fresh;
#endif
}

// Points standard output, standard error and the C runtime's streams at the
// process's console. When its output device cannot be opened they keep what
// they had.
void pointStdStreamsAtConsole() {
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(out), _O_WRONLY | _O_TEXT);
  if (fd < 0) {
    ::CloseHandle(out);
    return;
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  ::SetStdHandle(STD_ERROR_HANDLE, out);

  // printf, the log (standard error) and std::cout (through stdio) all reach
  // the console through descriptors 1 and 2.
  std::fflush(stdout);
  std::fflush(stderr);
  _dup2(fd, 1);
  _dup2(fd, 2);
  connectStream(stdout, 1);
  connectStream(stderr, 2);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace

// The executable is a windowed program and starts without a console, so
// console mode makes one. AllocConsole fails when the process has a console
// already; printing goes to that console then, which is just as good.
void openConsole() {
  using AllocConsoleFn = BOOL(WINAPI*)();
  if (auto allocConsole = win32::lookup<AllocConsoleFn>(L"kernel32.dll", "AllocConsole")) {
    allocConsole();
  }

  pointStdStreamsAtConsole();
}

void attachParentConsole() {
  const HANDLE current = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (current != nullptr && current != INVALID_HANDLE_VALUE) return;
  using AttachConsoleFn = BOOL(WINAPI*)(DWORD);
  auto attach = win32::lookup<AttachConsoleFn>(L"kernel32.dll", "AttachConsole");
  if (!attach || !attach(ATTACH_PARENT_PROCESS)) return;
  pointStdStreamsAtConsole();
}

// Ctrl+C and Ctrl+Break in the console window.
std::vector<int> interruptSignals() { return {SIGINT, SIGBREAK}; }

// Sockets are not C runtime descriptors on Windows: there is no limit to raise.
void raiseOpenFileLimit() {}

// The system heap has no threshold to lower.
void returnLargeFreesToSystem() {}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace morvek::platform
