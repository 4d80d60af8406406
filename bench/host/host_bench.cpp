// The host end to end on a private 1920x1080 Xvfb showing a desktop-like
// picture: the host loop registered with a relay on 127.0.0.1 (its own
// process), a viewer (its own process) that allowed itself in and reads every
// frame. Prints the frames per second that arrive, the CPU of the host
// process at that pace (the X server's and the relay's shown apart), and the
// frame age at the viewer: capture start to frame received (and, sealed,
// opened). Two sessions one after the other: a viewer that offers no
// encryption (plain frames), then one that does (every frame sealed by the
// host and opened by the viewer).
//
//   morvek_host_bench [measured seconds (10)]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/app.hpp"
#include "app/config.hpp"
#include "platform/files.hpp"
#include "proto/e2e.hpp"
#include "proto/framing.hpp"
#include "proto/messages.hpp"
#include "proto/wire.hpp"
#include "relay/relay.hpp"
#include "bench_desktop.hpp"
#include "xvfb_server.hpp"

// Last: Xlib's macros (Status, None, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using morvek::bench::nowMs;
using morvek::bench::paintDesktop;
using morvek::bench::processCpuMs;

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr const char* kID = "555000111";
constexpr const char* kPassword = "bangku-taman";

std::int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}




// The real screen, each frame followed by 8 bytes: the monotonic time its
// capture started. The relay passes frames on untouched; the viewer reads the
// time back.
class StampedScreen final : public morvek::app::screenIO {
 public:
  explicit StampedScreen(std::shared_ptr<morvek::app::screenIO> inner) : inner_(std::move(inner)) {}
  morvek::platform::Outcome<std::vector<std::uint8_t>> grabJPEG() override {
    const std::int64_t t0 = monoNs();
    auto r = inner_->grabJPEG();
    if (r.ok()) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(&t0);
      r.value.insert(r.value.end(), p, p + sizeof t0);
    }
    return r;
  }
  void applyInput(const morvek::proto::wire& ev) override { inner_->applyInput(ev); }
  void releaseInput() override { inner_->releaseInput(); }

 private:
  std::shared_ptr<morvek::app::screenIO> inner_;
};

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The relay process: runs until its input pipe closes.
[[noreturn]] void relayProcess(unsigned short port, int quit) {
  std::string err;
  auto r = morvek::relay::newRelay({boost::asio::ip::address_v4::loopback(), port}, err);
  if (!r) {
    std::fprintf(stderr, "relay: %s\n", err.c_str());
    _exit(1);
  }
  char c;
  while (::read(quit, &c, 1) > 0) {
  }
  r.reset();
  _exit(0);
}

// The viewer process, for each of its two sessions (plain, then sealed):
// asks for the host until it is let in, reads frames for 2 s and then
// `seconds`, writing "start" when the measured window opens and then one
// line of results: frames, wall ms, ages in ms; then says "bye".
[[noreturn]] void viewerProcess(unsigned short port, int out, int seconds) {
  namespace e2e = morvek::proto::e2e;
  asio::io_context io;
  tcp::socket s(io);
  auto sendText = [&](const std::string& text) {
    const auto h = morvek::proto::encodeHeader(morvek::proto::kKindJSON, text.size());
    asio::write(s, std::array<asio::const_buffer, 2>{asio::buffer(h), asio::buffer(text)});
  };
  auto send = [&](const morvek::proto::wire& w) { sendText(morvek::proto::mustJSON(w)); };
  auto read = [&](morvek::proto::Message& m) {
    std::array<std::uint8_t, morvek::proto::kHeaderSize> h{};
    asio::read(s, asio::buffer(h));
    m.kind = h[0];
    m.payload.resize(morvek::proto::decodeLength(h));
    asio::read(s, asio::buffer(m.payload));
  };
  try {
    for (const bool sealed : {false, true}) {
      for (;;) {
        s = tcp::socket(io);
        boost::system::error_code ec;
        s.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (ec) {  // the relay is not listening yet
          std::this_thread::sleep_for(100ms);
          continue;
        }
        auto w = morvek::proto::msgOf("conn");
        w.ID = kID;
        w.Pw = kPassword;
        w.Name = "Bangku";
        send(w);
        morvek::proto::Message m;
        read(m);
        auto a = morvek::proto::decodeWire(m.payload);
        if (a && a->T == "wait") break;
        std::this_thread::sleep_for(100ms);
      }
      morvek::proto::Message m;
      for (;;) {  // up to the "ok"
        read(m);
        auto a = m.kind == 1 ? morvek::proto::decodeWire(m.payload) : std::nullopt;
        if (a && a->T == "ok") break;
        if (a && a->T == "err") _exit(1);
      }
      // Sealed: the exchange, as the viewer of this program runs it.
      const auto mine = e2e::newKeyPair();
      std::optional<e2e::Opener> opener;
      if (sealed) {
        sendText(e2e::offerRecord(e2e::commitment(mine.pk)));
        for (;;) {
          read(m);
          if (m.kind != morvek::proto::kKindFrame) continue;
          const auto hostPk = e2e::readHello(m.payload);
          if (!hostPk) _exit(1);
          const auto keys = e2e::viewerKeys(mine, *hostPk, kID);
          if (!keys) _exit(1);
          opener.emplace(keys->receive);
          sendText(e2e::keyRecord(mine.pk));
          break;
        }
      }
      // One frame's picture: as received, or opened.
      std::vector<std::uint8_t> picture;
      auto nextPicture = [&]() -> bool {
        read(m);
        if (m.kind != morvek::proto::kKindFrame) return false;
        if (!opener) {
          picture.assign(m.payload.begin(), m.payload.end());
          return true;
        }
        auto o = opener->open(m.payload);
        if (!o) return false;
        picture = std::move(o->body);
        return true;
      };
      const auto warmEnd = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < warmEnd) nextPicture();
      writeAll(out, "start\n");
      const double t0 = nowMs(CLOCK_MONOTONIC);
      std::vector<double> ages;
      while (nowMs(CLOCK_MONOTONIC) - t0 < seconds * 1000.0) {
        if (!nextPicture() || picture.size() < 8) continue;
        std::int64_t stamp;
        std::memcpy(&stamp, picture.data() + picture.size() - 8, 8);
        ages.push_back(double(monoNs() - stamp) / 1e6);
      }
      const double wall = nowMs(CLOCK_MONOTONIC) - t0;
      std::ostringstream line;
      line << ages.size() << " " << wall;
      for (double a : ages) line << " " << a;
      line << "\n";
      writeAll(out, line.str());
      send(morvek::proto::records::bye());
      s.close();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "viewer: %s\n", e.what());
    _exit(1);
  }
  _exit(0);
}

unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, std::size_t(std::ceil(p * v.size())) - (p > 0 ? 1 : 0));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;

  // The instance's folder, with a known ID and password for the viewer.
  char dirTemplate[] = "/tmp/morvek-host-bench-XXXXXX";
  const char* home = mkdtemp(dirTemplate);
  if (!home) return 1;
  setenv("APPDATA", home, 1);
  const std::string dir = std::string(home) + "/MorvekRemote";
  morvek::app::config cfg{kID, kPassword, "127.0.0.1", 8756, false};
  std::string mk = "mkdir -p '" + dir + "'";
  if (std::system(mk.c_str()) != 0) return 1;
  std::ofstream(dir + "/config.json") << morvek::app::encodeConfig(cfg);

  // Relay and viewer are forked before this process has any thread.
  const unsigned short port = freePort();
  int relayQuit[2], viewerOut[2];
  // Close-on-exec: the X server started below must not hold the pipes open.
  if (pipe2(relayQuit, O_CLOEXEC) != 0 || pipe2(viewerOut, O_CLOEXEC) != 0) return 1;
  const pid_t relayPid = fork();
  if (relayPid == 0) {
    close(relayQuit[1]);
    relayProcess(port, relayQuit[0]);
  }
  close(relayQuit[0]);
  const pid_t viewerPid = fork();
  if (viewerPid == 0) {
    close(viewerOut[0]);
    close(relayQuit[1]);
    viewerProcess(port, viewerOut[1], seconds);
  }
  close(viewerOut[1]);

  morvek::testing::XvfbServer xvfb;
  if (!xvfb.start({"-screen", "0", "1920x1080x24", "-nolisten", "tcp"})) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  paintDesktop(d, kWidth, kHeight);

  setenv("MORVEK_RELAY", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  auto app = morvek::app::newApp(true);
  app->screen = std::make_shared<StampedScreen>(morvek::app::systemScreen());
  app->startHostLoop();
  // Lets the viewer in whenever it asks, and goes on in clear with the one
  // that offers no encryption.
  std::atomic<bool> done{false};
  std::thread allow([&] {
    while (!done.load()) {
      app->host().answer(true);  // nothing while no request is shown
      app->host().choosePlain();  // nothing while no control waits for it
      std::this_thread::sleep_for(10ms);
    }
  });

  struct figures {
    double wall, cpu, xcpu, relayCpu, viewerWall;
    std::size_t frames;
    std::vector<double> ages;
  };
  std::vector<figures> runs;
  for (int run = 0; run < 2; ++run) {
    if (readLine(viewerOut[0]) != "start") {
      std::fprintf(stderr, "viewer did not get in\n");
      done = true;
      allow.join();
      return 1;
    }
    figures f{};
    const double wall0 = nowMs(CLOCK_MONOTONIC);
    const double cpu0 = nowMs(CLOCK_PROCESS_CPUTIME_ID);
    const double x0 = processCpuMs(xvfb.pid());
    const double relay0 = processCpuMs(relayPid);
    const std::string result = readLine(viewerOut[0]);
    f.wall = nowMs(CLOCK_MONOTONIC) - wall0;
    f.cpu = nowMs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    f.xcpu = processCpuMs(xvfb.pid()) - x0;
    f.relayCpu = processCpuMs(relayPid) - relay0;
    std::istringstream in(result);
    in >> f.frames >> f.viewerWall;
    for (double a; in >> a;) f.ages.push_back(a);
    runs.push_back(std::move(f));
  }
  done = true;
  allow.join();

  app->shutdown();
  close(relayQuit[1]);
  waitpid(viewerPid, nullptr, 0);
  waitpid(relayPid, nullptr, 0);
  XCloseDisplay(d);
  std::system(("rm -rf '" + std::string(home) + "'").c_str());

  std::printf("host on 1920x1080 Xvfb, desktop picture, relay and viewer in their own processes, %d s each\n",
              seconds);
  const char* names[] = {"plain (viewer offers no encryption)", "sealed end to end"};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& r = runs[i];
    std::printf("\n%s\n", names[i]);
    std::printf("  frames arriving     %6.2f /s   (%zu frames)\n", r.frames * 1000.0 / r.viewerWall, r.frames);
    std::printf("  host process CPU    %6.2f %% of one core\n", 100 * r.cpu / r.wall);
    std::printf("  X server CPU        %6.2f %% of one core\n", 100 * r.xcpu / r.wall);
    std::printf("  relay process CPU   %6.2f %% of one core\n", 100 * r.relayCpu / r.wall);
    std::printf("  frame age           p50 %6.2f ms   p99 %6.2f ms   (capture start -> received%s)\n",
                percentile(r.ages, 0.5), percentile(r.ages, 0.99), i == 1 ? " and opened" : "");
  }
  return 0;
}
