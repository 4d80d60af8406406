// Runs `MorvekRemote.exe --server PORT` and checks what the user of the
// console relay sees on Windows: the console window it opens for itself, the
// two lines in it, Ctrl+C ending it with status 0, and a second relay on a
// taken port failing with status 1.
//
// The relay is started the way Explorer starts it, with no console: it has to
// make its own, and the test reads that console's screen by attaching to it.
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

#include "platform/console.hpp"
#include "support/peer.hpp"

namespace morvek {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Upper bound for a relay to start or to stop; reaching it fails the test.
constexpr DWORD kGuardMs = 60'000;

std::wstring exePath() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path.erase(path.find_last_of(L'\\') + 1);
  for (const char* c = MORVEK_EXE_FROM_TEST_DIR; *c; ++c) path += (*c == '/') ? L'\\' : wchar_t(*c);
  return path;
}

unsigned short freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

bool portIsFree(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v4(), ec);
  if (!ec) a.bind({asio::ip::address_v4::any(), port}, ec);
  return !ec;
}

asio::ip::tcp::endpoint loopback(unsigned short port) {
  return {asio::ip::make_address_v4("127.0.0.1"), port};
}

std::string narrow(const wchar_t* s, int n) {
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), static_cast<int>(out.size()),
                                        nullptr, nullptr);
  out.resize(static_cast<std::size_t>(std::max(len, 0)));
  return out;
}

// The text of the console this process is attached to, one string per row
// without trailing blanks, up to the last line that ended (the cursor's row
// holds the line being written).
std::vector<std::string> readAttachedConsole() {
  std::vector<std::string> lines;
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return lines;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(out, &info)) {
    std::vector<wchar_t> row(static_cast<std::size_t>(info.dwSize.X));
    for (SHORT y = 0; y < info.dwCursorPosition.Y; ++y) {
      DWORD got = 0;
      ::ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got);
      std::string line = narrow(row.data(), static_cast<int>(got));
      line.erase(line.find_last_not_of(' ') + 1);
      lines.push_back(line);
    }
  }
  ::CloseHandle(out);
  return lines;
}

// Ctrl+C and Ctrl+Break reach every process of a console, this one too
// while it is attached to a relay's console: it ignores them.
BOOL WINAPI ignoreControl(DWORD) { return TRUE; }

// One MorvekRemote.exe process.
class Relay {
 public:
  // `flags` DETACHED_PROCESS: started with no console, as from Explorer.
  // 0: started in this process's console (under Wine a windowed program
  // shares its parent's console, and then finds one already there).
  Relay(const std::wstring& args, DWORD flags) {
    std::wstring cmd = L"\"" + exePath() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                          &pi_)) {
      ADD_FAILURE() << "CreateProcess failed: " << ::GetLastError();
    }
  }
  ~Relay() {
    if (!pi_.hProcess) return;
    if (running()) {
      ::TerminateProcess(pi_.hProcess, 99);
      ::WaitForSingleObject(pi_.hProcess, kGuardMs);
    }
    ::CloseHandle(pi_.hThread);
    ::CloseHandle(pi_.hProcess);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool running() const { return pi_.hProcess && ::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

  // The exit status, or -1 when the process is still running at the guard.
  long exitStatus() const {
    if (!pi_.hProcess || ::WaitForSingleObject(pi_.hProcess, kGuardMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<long>(code);
  }

  // The relay's own console, read once `count` lines are complete (or the
  // relay ended, or the guard ran out).
  std::vector<std::string> consoleLines(std::size_t count) const {
    const ULONGLONG end = ::GetTickCount64() + kGuardMs;
    std::vector<std::string> lines;
    do {
      ::FreeConsole();
      if (::AttachConsole(pi_.dwProcessId)) {
        lines = readAttachedConsole();
        ::FreeConsole();
      }
      if (lines.size() >= count || !running()) break;
      ::Sleep(20);
    } while (::GetTickCount64() < end);
    return lines;
  }

  // Ctrl+C or Ctrl+Break typed into the relay's console. Returns the
  // system's error code, 0 when sent.
  DWORD sendControl(DWORD event) const {
    ::FreeConsole();
    if (!::AttachConsole(pi_.dwProcessId)) return ::GetLastError();
    const DWORD error = ::GenerateConsoleCtrlEvent(event, 0) ? 0 : ::GetLastError();
    ::FreeConsole();
    return error;
  }

 private:
  PROCESS_INFORMATION pi_{};
};

std::vector<std::string> listeningLines(unsigned short port) {
  return {"Morvek Remote server berjalan di port " + std::to_string(port),
          "Tutup jendela ini untuk berhenti."};
}

class ConsoleRelayWin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::SetConsoleCtrlHandler(ignoreControl, TRUE); }
};

TEST_F(ConsoleRelayWin, ShowsWhereItListensAndEndsWithStatusZeroOnCtrlC) {
  const unsigned short port = freePort();
  Relay relay(L"--server +" + std::to_wstring(port) + L" ignored", DETACHED_PROCESS);
  ASSERT_EQ(relay.consoleLines(2), listeningLines(port));

  test::Peer host(loopback(port));
  ASSERT_TRUE(test::registerHost(host, "123456789", "rahasia"));

  // (Wine passes on Ctrl+C only; Ctrl+Break is covered in-process below.)
  ASSERT_EQ(relay.sendControl(CTRL_C_EVENT), 0u);
  EXPECT_EQ(relay.exitStatus(), 0);
  EXPECT_TRUE(host.closedWithin(10s));
  EXPECT_TRUE(portIsFree(port));
}

// Ctrl+C and Ctrl+Break arrive as SIGINT and SIGBREAK from the C runtime;
// each one of the console mode's signals ends its wait.
TEST(ConsoleSignals, EachInterruptSignalEndsTheWait) {
  const std::vector<int> signals = platform::interruptSignals();
  EXPECT_NE(std::find(signals.begin(), signals.end(), SIGINT), signals.end());
  EXPECT_NE(std::find(signals.begin(), signals.end(), SIGBREAK), signals.end());
  for (int sig : signals) {
    asio::io_context io;
    asio::signal_set set(io);
    for (int s : signals) set.add(s);
    int received = 0;
    set.async_wait([&](const boost::system::error_code& ec, int s) {
      if (!ec) received = s;
    });
    std::raise(sig);
    io.run();
    EXPECT_EQ(received, sig);
  }
}

TEST_F(ConsoleRelayWin, SecondRelayOnATakenPortFailsWithStatusOne) {
  const unsigned short port = freePort();
  Relay first(L"--server " + std::to_wstring(port), DETACHED_PROCESS);
  ASSERT_EQ(first.consoleLines(2), listeningLines(port));

  // The second relay prints into a console of this test's own, which stays
  // readable after the relay has ended.
  ::FreeConsole();
  // Wine's console host is sometimes not ready again at once after the
  // previous console went away: a few tries.
  bool allocated = false;
  for (int i = 0; i < 20 && !(allocated = ::AllocConsole()); ++i) ::Sleep(100);
  ASSERT_TRUE(allocated) << "AllocConsole: error " << ::GetLastError();
  std::vector<std::string> printed;
  long status = -1;
  {
    Relay second(L"--server " + std::to_wstring(port), 0);
    status = second.exitStatus();
    printed = readAttachedConsole();
  }
  ::FreeConsole();

  EXPECT_EQ(status, 1);
  ASSERT_EQ(printed.size(), 1u) << "one line only";
  const std::string prefix = "Gagal membuka port: ";
  EXPECT_EQ(printed[0].rfind(prefix, 0), 0u) << printed[0];
  EXPECT_GT(printed[0].size(), prefix.size()) << "the reason follows";

  // The first relay keeps serving.
  EXPECT_TRUE(first.running());
  test::Peer host(loopback(port));
  EXPECT_TRUE(test::registerHost(host, "987654321", "rahasia"));
  EXPECT_EQ(first.sendControl(CTRL_C_EVENT), 0u);
  EXPECT_EQ(first.exitStatus(), 0);
}

}  // namespace
}  // namespace morvek
