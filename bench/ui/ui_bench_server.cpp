// The instance side of the UI benchmark: an App whose state says "viewing",
// its UI server, and a publisher that hands a frame to the mailbox every
// 100 ms. Each frame is a 1024x576 JPEG of a fixed noisy picture (so it has
// the size of a real desktop frame) with a solid square in its middle whose
// colour names the frame's number modulo 64.
//
// Prints "url <page URL>", then waits for "go <seconds>" on standard input,
// publishes for that long printing "pub <seq> <unix time in us>" per frame,
// and ends with "cpu <percent of one core>" for the whole publishing time.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/config.hpp"
#include "platform/jpeg_encoder.hpp"
#include "ui/server.hpp"

namespace {

using morvek::app::App;
namespace platform = morvek::platform;

constexpr int kWidth = 1024;
constexpr int kHeight = 576;
constexpr int kSquare = 160;

// Channel levels of the colour code: four per channel, far apart enough that
// JPEG's rounding never moves one to another.
constexpr int kLevels[4] = {0, 85, 170, 255};

std::vector<std::vector<std::uint8_t>> makeFrames() {
  platform::FrameImage image;
  image.width = kWidth;
  image.height = kHeight;
  image.order = platform::PixelOrder::bgrx;
  image.pixels.resize(std::size_t(kWidth) * kHeight * 4);
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const auto v = std::uint8_t(96 + rng() % 64);
    image.pixels[i] = v;
    image.pixels[i + 1] = std::uint8_t(v + rng() % 16);
    image.pixels[i + 2] = std::uint8_t(v - rng() % 16);
    image.pixels[i + 3] = 0;
  }
  platform::JpegEncoder encoder;
  std::vector<std::vector<std::uint8_t>> frames(64);
  for (int code = 0; code < 64; ++code) {
    const int r = kLevels[code & 3], g = kLevels[(code >> 2) & 3], b = kLevels[(code >> 4) & 3];
    for (int y = (kHeight - kSquare) / 2; y < (kHeight + kSquare) / 2; ++y) {
      for (int x = (kWidth - kSquare) / 2; x < (kWidth + kSquare) / 2; ++x) {
        auto* p = &image.pixels[(std::size_t(y) * kWidth + x) * 4];
        p[0] = std::uint8_t(b);
        p[1] = std::uint8_t(g);
        p[2] = std::uint8_t(r);
      }
    }
    if (auto err = encoder.encode(image, platform::kJPEGQuality, frames[code])) {
      std::fprintf(stderr, "jpeg: %s\n", err->Error().c_str());
      std::exit(1);
    }
  }
  return frames;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  const auto frames = makeFrames();

  auto app = std::make_shared<App>();
  app->token.replace(morvek::app::newToken());
  app->page().update([](morvek::app::pageFields& f) {
    f.cfg = {"123456789", "rahasia1", "127.0.0.1", 8756, true, ""};
    f.name = "Bangku Uji";
    f.status = "Online. Menunggu di-remote.";
    f.online = true;
    f.viewing = true;
    f.viewID = "987654321";
    f.viewName = "Komputer Jauh";
  });

  morvek::app::Error err;
  auto server = morvek::ui::server::start(*app, err);
  if (!server) {
    std::fprintf(stderr, "%s\n", err.value_or("?").c_str());
    return 1;
  }
  std::printf("url %s\nframe-bytes %zu\n", server->launchURL().c_str(), frames[0].size());
  std::fflush(stdout);

  std::string word;
  double seconds = 0;
  if (!(std::cin >> word >> seconds) || word != "go" || seconds <= 0) return 1;

  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(100);
  const double cpu0 = cpuSeconds();
  const auto t0 = clock::now();
  auto next = t0;
  for (std::uint64_t seq = 1; clock::now() - t0 < std::chrono::duration<double>(seconds); ++seq) {
    std::this_thread::sleep_until(next);
    next += period;
    // Taken before the hand-over, so a page that shows the frame at once
    // never appears to have shown it before it existed.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    app->frames().publish(frames[seq % 64]);
    std::printf("pub %llu %lld\n", static_cast<unsigned long long>(seq),
                static_cast<long long>(now));
  }
  const double wall = std::chrono::duration<double>(clock::now() - t0).count();
  std::printf("cpu %.2f\n", 100.0 * (cpuSeconds() - cpu0) / wall);
  std::fflush(stdout);
  std::cin >> word;  // the driver says when the page is gone
  server->close();
  return 0;
}
