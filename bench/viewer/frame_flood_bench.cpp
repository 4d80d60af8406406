// Partner frame flood benchmark: what a stream of oversized frames costs the
// viewer.
//
// An App in this process views a partner at the far end of a loopback
// connection, kept as if the relay had approved it. The partner sends one
// ordinary frame, then --count frames of --width x --height at 4:4:4 (a mid
// grey picture, a real JPEG that decodes whole: 1.8 MB at 8192x8192), then
// another ordinary frame. Printed:
//   refused  frames of the flood the viewer refused;
//   shown    from the flood's first frame until the ordinary frame after it
//            is the newest in the mailbox, where the page's /frame gets it;
//   cpu      this process's CPU time (user and system) over that span;
//   rss      resident memory before the flood, at its peak, and 2 s after
//            the ordinary frame (Linux; 0 elsewhere).
// Everything goes to 127.0.0.1.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "app/app.hpp"
#include "proto/framing.hpp"
#include "support/flat_jpeg.hpp"

namespace {

namespace asio = boost::asio;
namespace app = morvek::app;
namespace proto = morvek::proto;
namespace test = morvek::test;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int width = 8192;
  int height = 8192;
  int count = 20;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--width" && v) o.width = std::atoi(argv[++i]);
    else if (a == "--height" && v) o.height = std::atoi(argv[++i]);
    else if (a == "--count" && v) o.count = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--width px] [--height px] [--count frames]\n", argv[0]);
      return false;
    }
  }
  return o.width > 0 && o.width < 65536 && o.height > 0 && o.height < 65536 && o.count >= 0;
}

// A line of /proc/self/status ("VmRSS:", "VmHWM:") in MB; 0 when missing.
double statusMB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool newestIs(app::App& a, const std::vector<std::uint8_t>& frame) {
  const auto n = a.frames().newest();
  return n.jpeg && std::ranges::equal(*n.jpeg, frame);
}

bool waitNewest(app::App& a, const std::vector<std::uint8_t>& frame, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!newestIs(a, frame)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return 2;
  const auto bomb = test::flatJPEG(o.width, o.height, test::Chroma::full);
  // Two ordinary frames that differ (in size).
  const auto ground = test::flatJPEG(320, 200, test::Chroma::half);
  const auto good = test::flatJPEG(320, 208, test::Chroma::half);
  if (bomb.empty() || ground.empty()) {
    std::fprintf(stderr, "frame flood bench: no test frames\n");
    return 1;
  }

  std::stop_source stop;
  auto a = std::make_shared<app::App>();
  a->rootCtx = stop.get_token();
  a->rootCancel = [&stop] { stop.request_stop(); };
  a->viewTimes.ping = 1h;

  // The partner's end of the viewer connection.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket partner(io);
  partner.connect(acceptor.local_endpoint());
  auto strand = asio::make_strand(a->executor());
  tcp::socket viewerSide(strand);
  acceptor.accept(viewerSide);
  auto conn = std::make_shared<proto::Conn>(strand, std::move(viewerSide));
  if (auto err = asio::co_spawn(a->executor(), a->viewer().adopt(conn, "987654321", "Mitra"),
                                asio::use_future).get()) {
    std::fprintf(stderr, "frame flood bench: %s\n", err->c_str());
    return 1;
  }
  // What the viewer sends (its offer of encryption) is read and dropped.
  std::thread drain([&partner] {
    std::vector<char> sink(4096);
    boost::system::error_code ec;
    while (!ec) partner.read_some(asio::buffer(sink), ec);
  });
  const auto send = [&partner](const std::vector<std::uint8_t>& frame) {
    const auto header = proto::encodeHeader(proto::kKindFrame, frame.size());
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(header), asio::buffer(frame)};
    boost::system::error_code ec;
    asio::write(partner, bufs, ec);
    return !ec;
  };

  int rc = 0;
  // The first ordinary frame makes the viewing plain.
  if (!send(ground) || !waitNewest(*a, ground, 10s)) {
    std::fprintf(stderr, "frame flood bench: the first frame did not arrive\n");
    rc = 1;
  } else {
    std::ofstream("/proc/self/clear_refs") << "5";  // a new peak from here
    const double rssBefore = statusMB("VmRSS:");
    const std::uint64_t refusedBefore = a->viewer().framesRefused();
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    bool sent = true;
    for (int i = 0; i < o.count && sent; ++i) sent = send(bomb);
    sent = sent && send(good);
    const bool shown = sent && waitNewest(*a, good, 120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    const double rssPeak = statusMB("VmHWM:");
    std::this_thread::sleep_for(2s);
    const double rssAfter = statusMB("VmRSS:");
    std::printf("frame flood: %d frames of %dx%d at 4:4:4, %.2f MB each, then an ordinary frame\n",
                o.count, o.width, o.height, static_cast<double>(bomb.size()) / 1e6);
    std::printf("  refused  %llu\n",
                static_cast<unsigned long long>(a->viewer().framesRefused() - refusedBefore));
    if (shown) std::printf("  shown    %.3f s after the flood began\n", seconds);
    else std::printf("  shown    not within %.0f s\n", seconds);
    std::printf("  cpu      %.2f s\n", cpu);
    std::printf("  rss      %.0f MB before, %.0f MB at the peak, %.0f MB after\n", rssBefore, rssPeak,
                rssAfter);
    if (!shown) rc = 1;
  }
  a->viewer().endAndWait();
  boost::system::error_code ec;
  partner.shutdown(tcp::socket::shutdown_both, ec);
  partner.close(ec);
  drain.join();
  return rc;
}
