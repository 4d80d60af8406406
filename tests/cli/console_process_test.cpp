// Runs `morvek --server PORT` as a child process and checks what a user of
// the console relay sees: the printed lines, the exit status, the port.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "cli_info.hpp"
#include "platform/console.hpp"
#include "server_mode.hpp"
#include "support/peer.hpp"

namespace morvek {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program under test: this build's, or the one MORVEK_EXE_UNDER_TEST
// names (the installed package's, scripts/package-test).
const char* exe() {
  const char* other = std::getenv("MORVEK_EXE_UNDER_TEST");
  return other && *other ? other : MORVEK_EXE;
}

// A free loopback port: bind to 0 and let it go.
unsigned short freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& home,
        const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      if (chdir(home.c_str()) != 0) _exit(127);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      setenv("APPDATA", (home / "appdata").c_str(), 1);
      // An empty value removes the variable.
      for (const auto& [name, value] : env) {
        if (value.empty()) {
          unsetenv(name.c_str());
        } else {
          setenv(name.c_str(), value.c_str(), 1);
        }
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(exe()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe(), argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Output collected until it holds `lines` line feeds or the time is up.
  std::string readLines(int lines, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::count(out_.begin(), out_.end(), '\n') < lines && std::chrono::steady_clock::now() < end) {
      pump();
      std::this_thread::sleep_for(10ms);
    }
    return out_;
  }
  // The exit status, or -1 if the child did not end in time.
  int waitExit(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        pump();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void signal(int sig) { kill(pid_, sig); }
  const std::string& output() const { return out_; }

 private:
  void pump() {
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<std::size_t>(n));
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string out_;
};

class ConsoleRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("morvek-cli-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(ConsoleRelay, ServesUntilInterruptedAndLeavesNoFiles) {
  for (int sig : {SIGINT, SIGTERM}) {
    const unsigned short port = freePort();
    Child relay({"--server", "+" + std::to_string(port), "ignored", "args"}, home_);
    const std::string expected = "Morvek Remote server berjalan di port " + std::to_string(port) +
                                 "\nTutup jendela ini untuk berhenti.\n";
    EXPECT_EQ(relay.readLines(2), expected);

    const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    {
      test::Peer host(ep);
      ASSERT_TRUE(test::registerHost(host, "123456789", "rahasia"));
      relay.signal(sig);
      EXPECT_EQ(relay.waitExit(), 0) << relay.output();
      EXPECT_TRUE(host.closedWithin(5s));
    }
    EXPECT_EQ(relay.output(), expected) << "nothing more is printed";

    // The port is free again.
    asio::io_context io;
    asio::ip::tcp::acceptor again(io);
    again.open(asio::ip::tcp::v4());
    again.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    again.bind({asio::ip::address_v4::any(), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // No log, settings or lock files anywhere in the child's home or folder.
  EXPECT_TRUE(fs::is_empty(home_));
}

// --help and --version print and end with status 0 before anything else
// starts: no display needed, no window, no settings or log written.
TEST_F(ConsoleRelay, HelpAndVersionPrintAndExit) {
  const std::vector<std::pair<std::string, std::string>> noDisplay{
      {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"MORVEK_RELAY", ""}};
  for (const char* arg : {"--help", "-h", "--version", "-V"}) {
    SCOPED_TRACE(arg);
    Child child({arg, "--server", "1"}, home_, noDisplay);
    EXPECT_EQ(child.waitExit(), 0) << child.output();
    const std::string want = infoFor(arg, "morvek").value_or("?");
    EXPECT_EQ(child.output(), want);
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

// A server has no desktop libraries: the relay must start without them. Here
// the dynamic loader finds files that cannot be loaded in their place first;
// a program that needs any of them does not start at all.
TEST_F(ConsoleRelay, RunsWhereTheDesktopLibrariesCannotBeLoaded) {
  const fs::path libs = home_ / "libs";
  fs::create_directories(libs);
  for (const char* name : {"libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0", "libgtk-3.so.0",
                           "libgdk-3.so.0", "libgobject-2.0.so.0", "libglib-2.0.so.0"}) {
    std::ofstream(libs / name) << "not a library\n";
  }
  const unsigned short port = freePort();
  Child relay({"--server", std::to_string(port)}, home_, {{"LD_LIBRARY_PATH", libs.string()}});
  EXPECT_EQ(relay.readLines(2), "Morvek Remote server berjalan di port " + std::to_string(port) +
                                    "\nTutup jendela ini untuk berhenti.\n");
  const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  test::Peer host(ep);
  EXPECT_TRUE(test::registerHost(host, "123456789", "rahasia"));
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.waitExit(), 0) << relay.output();
}

TEST_F(ConsoleRelay, SecondRelayOnTheSamePortFails) {
  const unsigned short port = freePort();
  Child first({"--server", std::to_string(port)}, home_);
  ASSERT_NE(first.readLines(2).find("berjalan di port"), std::string::npos);

  Child second({"--server", std::to_string(port)}, home_);
  EXPECT_EQ(second.waitExit(), 1);
  const std::string out = second.output();
  EXPECT_EQ(out.rfind("Gagal membuka port: ", 0), 0u) << out;
  EXPECT_NE(out.find("in use"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // The first keeps serving.
  test::Peer host({asio::ip::make_address_v4("127.0.0.1"), port});
  EXPECT_TRUE(test::registerHost(host, "987654321", "rahasia"));
  first.signal(SIGINT);
  EXPECT_EQ(first.waitExit(), 0);
}

// --proxy-protocol without the balancers to believe, or with a bad one, is
// refused before anything is opened: one line that says how to write it,
// status 1. The test holds the port meanwhile, so a relay that went on to
// open it would say "Gagal membuka port" instead.
TEST_F(ConsoleRelay, ProxyProtocolWithoutBalancersDoesNotStart) {
  const std::string how =
      "alamat penyeimbang beban yang dipercaya, misalnya --proxy-protocol 127.0.0.1 (beberapa dipisah koma)";
  const struct {
    std::vector<std::string> options;
    std::string out;
  } cases[] = {
      {{"--proxy-protocol"}, "--proxy-protocol perlu " + how + "\n"},
      {{"--proxy-protocol", "--exempt-loopback"}, "--proxy-protocol perlu " + how + "\n"},
      {{"--exempt-loopback", "--proxy-protocol", "127.0.0.1,10.0.0.256"},
       "--proxy-protocol 127.0.0.1,10.0.0.256: \"10.0.0.256\" bukan alamat IPv4; tulis " + how + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.front() + " " + c.options.back());
    asio::io_context io;
    asio::ip::tcp::acceptor held(io, {asio::ip::tcp::v4(), 0});
    const unsigned short port = held.local_endpoint().port();
    std::vector<std::string> args{"--server", std::to_string(port)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Child relay(args, home_);
    EXPECT_EQ(relay.waitExit(), 1) << relay.output();
    EXPECT_EQ(relay.output(), c.out);
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

// A PROXY v2 header for a TCP connection from `client` (IPv4) to the relay.
std::string proxyHeader(const char* client, unsigned short relayPort) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += '\x21';  // version 2, PROXY
  h += '\x11';  // TCP over IPv4
  h += std::string("\0\x0c", 2);
  const auto put = [&h](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) h += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  put(asio::ip::make_address_v4(client).to_uint(), 4);
  put(asio::ip::make_address_v4("127.0.0.1").to_uint(), 4);
  put(40000, 2);
  put(relayPort, 2);
  return h;
}

// The relay believes headers from the balancers it was given and from no
// one else: a header from a stranger, or none from a balancer, closes the
// connection.
TEST_F(ConsoleRelay, ProxyProtocolBelievesOnlyTheNamedBalancers) {
  const struct {
    const char* from;
    bool header, admitted;
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.0.0.1", false, false},
      {"10.0.0.5,127.0.0.1", true, true},
      {"10.0.0.5", true, false},
      {"10.0.0.5", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + (c.header ? " with a header" : " without a header"));
    const unsigned short port = freePort();
    Child relay({"--server", std::to_string(port), "--proxy-protocol", c.from}, home_);
    ASSERT_NE(relay.readLines(2).find("berjalan di port"), std::string::npos) << relay.output();
    test::Peer host({asio::ip::make_address_v4("127.0.0.1"), port});
    ASSERT_TRUE(host.connected());
    if (c.header) {
      ASSERT_FALSE(host.sendRaw(proxyHeader("203.0.113.7", port)));
    }
    const auto registered = test::registerHost(host, "123456789", "rahasia");
    EXPECT_EQ(static_cast<bool>(registered), c.admitted) << registered.message();
    if (!c.admitted) {
      EXPECT_FALSE(host.timedOut()) << "closed, not left waiting";
    }
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(), 0) << relay.output();
  }
}

// One HTTP GET over loopback: the whole answer, or empty if nobody answers.
std::string httpGet(unsigned short port, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return {};
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  std::string answer;
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST_F(ConsoleRelay, MetricsEndpointShowsTheRelaysFigures) {
  const unsigned short port = freePort(), metricsPort = freePort();
  Child relay({"--server", std::to_string(port), "--metrics", std::to_string(metricsPort)}, home_);
  ASSERT_NE(relay.readLines(2).find("berjalan di port"), std::string::npos);
  test::Peer host({asio::ip::make_address_v4("127.0.0.1"), port});
  ASSERT_TRUE(test::registerHost(host, "123123123", "rahasia"));
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    answer = httpGet(metricsPort, "/metrics");
    if (answer.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\nmorvek_relay_hosts 1\n"), std::string::npos) << answer;
  // Loopback only: the endpoint does not listen on the relay's addresses.
  boost::asio::io_context io;
  asio::ip::tcp::acceptor other(io);
  other.open(asio::ip::tcp::v4());
  boost::system::error_code ec;
  other.bind({asio::ip::address_v4::any(), metricsPort}, ec);
  EXPECT_TRUE(ec) << "the metrics port is bound on every address";
  relay.signal(SIGINT);
  EXPECT_EQ(relay.waitExit(), 0);
}

TEST(ConsoleStatus, PrintsAStatusLineEveryPeriod) {
  const unsigned short port = freePort(), metricsPort = freePort();
  const std::string portText = std::to_string(port), metricsText = std::to_string(metricsPort);
  const std::vector<std::string_view> args{portText, "--metrics", metricsText};
  ::testing::internal::CaptureStdout();
  int status = -1;
  std::thread relay([&] { status = runServerOnly(args, 300ms); });
  // Once the endpoint answers, the interrupt is caught by the relay.
  std::string answer;
  for (int i = 0; i < 200 && answer.empty(); ++i) {
    answer = httpGet(metricsPort, "/metrics");
    if (answer.empty()) std::this_thread::sleep_for(10ms);
  }
  {
    test::Peer host({asio::ip::make_address_v4("127.0.0.1"), port});
    ASSERT_TRUE(test::registerHost(host, "321321321", "rahasia"));
    test::Peer viewer({asio::ip::make_address_v4("127.0.0.1"), port});
    proto::wire w = proto::msgOf("conn");
    w.ID = "321321321";
    w.Pw = "salah!";
    ASSERT_FALSE(viewer.sendWire(w));
    EXPECT_EQ(viewer.readWire().Msg, "Password salah");
    std::this_thread::sleep_for(700ms);
  }
  kill(getpid(), SIGINT);
  relay.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_NE(answer.find("morvek_relay_hosts"), std::string::npos);
  // "YYYY/MM/DD HH:MM:SS status: ..." lines, one of them with the host and
  // the refused password.
  int lines = 0;
  bool sawSession = false;
  std::size_t at = 0;
  while ((at = out.find(" status: host online ", at)) != std::string::npos) {
    const std::size_t begin = out.rfind('\n', at) + 1, end = out.find('\n', at);
    const std::string line = out.substr(begin, end - begin);
    EXPECT_EQ(line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':', true)
        << line;
    if (line.find("host online 1,") != std::string::npos && line.find("password 1") != std::string::npos)
      sawSession = true;
    ++lines;
    at = end;
  }
  EXPECT_GE(lines, 2) << out;
  EXPECT_TRUE(sawSession) << out;
}

// The console's time stamps are in the zone TZ names, not in UTC: zones
// ahead of and behind UTC, at times where the date differs from UTC's.
TEST(ConsoleClock, LocalTimeFollowsTheZone) {
  struct Case {
    const char* zone;
    std::time_t t;
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      {"<+1045>-10:45", 0, 1970, 1, 1, 10, 45, 0},
      {"<+1045>-10:45", 1'700'000'000, 2023, 11, 15, 8, 58, 20},
      {"<+1045>-10:45", 951'782'400, 2000, 2, 29, 10, 45, 0},
      {"<-0330>+3:30", 0, 1969, 12, 31, 20, 30, 0},
      {"<-0330>+3:30", 951'782'400, 2000, 2, 28, 20, 30, 0},
      {"UTC0", 1'700'000'000, 2023, 11, 14, 22, 13, 20},
  };
  std::optional<std::string> saved;
  if (const char* tz = std::getenv("TZ")) saved = tz;
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    const std::tm got = platform::localTime(c.t);
    EXPECT_EQ(got.tm_year + 1900, c.year) << c.zone << " " << c.t;
    EXPECT_EQ(got.tm_mon + 1, c.month) << c.zone << " " << c.t;
    EXPECT_EQ(got.tm_mday, c.day) << c.zone << " " << c.t;
    EXPECT_EQ(got.tm_hour, c.hour) << c.zone << " " << c.t;
    EXPECT_EQ(got.tm_min, c.minute) << c.zone << " " << c.t;
    EXPECT_EQ(got.tm_sec, c.second) << c.zone << " " << c.t;
  }
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace morvek
