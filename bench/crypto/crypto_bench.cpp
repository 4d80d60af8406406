// Session encryption benchmark: what sealing and opening frames and agreeing
// on keys cost on this machine, on one thread.
//
//   seal, open:     a 40 KB and a 200 KB frame (a typical and a large JPEG),
//                   median and p99 microseconds over many runs, and MB/s at
//                   the median; one opener takes the records in counter
//                   order as they are sealed, as a viewer does;
//   key agreement:  a fresh key pair, and each side's keys from its pair and
//                   the partner's public key (the viewer also commits to its
//                   key), medians in microseconds;
//   at 10 frames/s: the share of one core that sealing (host) and opening
//                   (viewer) such frames takes at the median.
//
// The frames are random bytes: the cipher's cost does not depend on them.
// Each seal and open allocates the record or body it gives, with the
// process's allocator as it is: with glibc's defaults, the heap given back
// and taken again between 200 KB calls shows in those figures (running with
// MALLOC_TOP_PAD_=4000000 leaves the cipher's own cost).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "proto/e2e.hpp"

namespace e2e = morvek::proto::e2e;

// Results are added here, outside this file's private namespace, so no
// timed work can be optimised away.
std::uint64_t g_sink = 0;

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Figures {
  double median = 0;
  double p99 = 0;
};

Figures figuresOf(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

e2e::Key randomKey(std::mt19937_64& rng) {
  e2e::Key k{};
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  return k;
}

struct FrameFigures {
  Figures seal, open;
};

FrameFigures frameRuns(std::size_t bytes, int runs, std::mt19937_64& rng) {
  e2e::Bytes frame(bytes);
  for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
  const e2e::Key key = randomKey(rng);

  // Each sealed record is let go before the next, as the host sends and
  // drops it: keeping them all would time fresh pages being touched.
  e2e::Sealer sealer(key);
  for (int i = 0; i < runs / 10; ++i) g_sink += sealer.seal(e2e::kInnerFrame, frame).size();  // warm-up
  std::vector<double> sealUs;
  sealUs.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const e2e::Bytes r = sealer.seal(e2e::kInnerFrame, frame);
    sealUs.push_back(microsSince(t0));
    g_sink += r[r.size() / 2];
  }

  // Each record opened as it comes, untimed sealing in between.
  e2e::Sealer toOpen(key);
  e2e::Opener opener(key);
  std::vector<double> openUs;
  openUs.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs + runs / 10; ++i) {
    const e2e::Bytes r = toOpen.seal(e2e::kInnerFrame, frame);
    const auto t0 = Clock::now();
    const auto o = opener.open(r);
    const double us = microsSince(t0);
    if (!o || o->body.size() != bytes) {
      std::fprintf(stderr, "a sealed frame did not open\n");
      std::exit(1);
    }
    if (i >= runs / 10) openUs.push_back(us);  // after a warm-up
    g_sink += o->body[bytes / 2];
  }
  return {figuresOf(std::move(sealUs)), figuresOf(std::move(openUs))};
}

double mbPerSecond(std::size_t bytes, double us) { return static_cast<double>(bytes) / us; }

}  // namespace

int main() {
  if (!e2e::ready()) {
    std::fprintf(stderr, "libsodium could not be initialised\n");
    return 1;
  }
  std::mt19937_64 rng(20240611);

  struct Size {
    const char* name;
    std::size_t bytes;
    int runs;
  };
  const Size sizes[] = {{"40 KB", 40 * 1024, 4000}, {"200 KB", 200 * 1024, 1000}};
  std::vector<FrameFigures> results;

  std::printf("Session encryption (XChaCha20-Poly1305), one thread; each call allocates its output\n\n");
  std::printf("%-8s %-5s %8s %12s %12s %10s\n", "frame", "", "runs", "median us", "p99 us", "MB/s");
  for (const auto& s : sizes) {
    const FrameFigures f = frameRuns(s.bytes, s.runs, rng);
    results.push_back(f);
    std::printf("%-8s %-5s %8d %12.1f %12.1f %10.0f\n", s.name, "seal", s.runs, f.seal.median, f.seal.p99,
                mbPerSecond(s.bytes, f.seal.median));
    std::printf("%-8s %-5s %8d %12.1f %12.1f %10.0f\n", s.name, "open", s.runs, f.open.median, f.open.p99,
                mbPerSecond(s.bytes, f.open.median));
  }

  // Key agreement, in the order of the exchange: the viewer's pair and
  // commitment, the host's pair, then each side's keys.
  constexpr int kAgreements = 2000;
  std::vector<double> pairUs, viewerUs, hostUs, wholeUs;
  for (int i = 0; i < kAgreements; ++i) {
    const auto t0 = Clock::now();
    const e2e::KeyPair viewer = e2e::newKeyPair();
    const e2e::Key c = e2e::commitment(viewer.pk);
    pairUs.push_back(microsSince(t0));
    const e2e::KeyPair host = e2e::newKeyPair();
    const auto t1 = Clock::now();
    const auto v = e2e::viewerKeys(viewer, host.pk, "123456789");
    viewerUs.push_back(microsSince(t1));
    const auto t2 = Clock::now();
    const auto h = e2e::hostKeys(host, viewer.pk, "123456789");
    hostUs.push_back(microsSince(t2));
    wholeUs.push_back(microsSince(t0));
    if (!v || !h || v->send != h->receive || v->code != h->code) {
      std::fprintf(stderr, "the two sides did not agree\n");
      return 1;
    }
    g_sink += c[0] + v->code.size();
  }
  std::printf("\nKey agreement, median of %d (us)\n", kAgreements);
  std::printf("  viewer key pair + commitment   %8.1f\n", figuresOf(pairUs).median);
  std::printf("  viewerKeys                     %8.1f\n", figuresOf(viewerUs).median);
  std::printf("  hostKeys                       %8.1f\n", figuresOf(hostUs).median);
  std::printf("  whole exchange, both sides     %8.1f  (two pairs, commitment, both sides' keys)\n",
              figuresOf(wholeUs).median);

  std::printf("\nAt 10 frames/s, share of one core (at the median)\n");
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::printf("  %-7s host sealing %6.3f %%   viewer opening %6.3f %%\n", sizes[i].name,
                10 * results[i].seal.median / 1e6 * 100, 10 * results[i].open.median / 1e6 * 100);
  }
  return 0;
}
