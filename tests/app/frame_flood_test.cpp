// A partner that streams pictures too large to afford. Frames that declare
// more pixels than a screen has are refused at their header; larger frames
// that pass are worked on away from the connection's reader, newest first;
// the viewer's memory stays bounded and the next ordinary frame reaches the
// mailbox at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/eventually.hpp"
#include "support/flat_jpeg.hpp"
#include "support/test_picture.hpp"
#include "viewer_support.hpp"

namespace morvek::app {
namespace {

// ThreadSanitizer keeps shadow memory for every allocation and holds freed
// blocks back, so resident memory says nothing of the viewer's under it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;
using test::Chroma;

// A line of /proc/self/status ("VmRSS:", "VmHWM:") in bytes; 0 when missing.
std::size_t statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// Starts a new peak of resident memory at the present level.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The size and chroma layout a frame declares, as the decoder reads them.
struct declared {
  int width = 0;
  int height = 0;
  int subsamp = -1;
};
declared headerOf(const bytes& jpeg) {
  declared d;
  int colorspace = 0;
  tjhandle h = tjInitDecompress();
  if (tjDecompressHeader3(h, const_cast<unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()),
                          &d.width, &d.height, &d.subsamp, &colorspace) != 0) {
    d = {};
  }
  tjDestroy(h);
  return d;
}

// The fixture's frames are what they claim: real JPEGs that decode whole,
// and the repeated pattern is the host encoder's own scan of grey blocks.
TEST(FlatJPEG, IsARealFrameOfTheSizeAsked) {
  const bytes t = test::greyTemplate();
  ASSERT_FALSE(t.empty());
  const bytes one = test::flatJPEG(16, 16, Chroma::half);
  EXPECT_EQ(one, t);

  const bytes big = test::flatJPEG(8192, 8192, Chroma::full);
  EXPECT_NEAR(static_cast<double>(big.size()), 1.8e6, 0.05e6);
  const declared d = headerOf(big);
  EXPECT_EQ(d.width, 8192);
  EXPECT_EQ(d.height, 8192);
  EXPECT_EQ(d.subsamp, TJSAMP_444);

  const bytes odd = test::flatJPEG(1000, 600, Chroma::full);
  std::vector<unsigned char> rgb(1000 * 600 * 3);
  tjhandle h = tjInitDecompress();
  const int rc = tjDecompress2(h, const_cast<unsigned char*>(odd.data()), static_cast<unsigned long>(odd.size()),
                               rgb.data(), 1000, 0, 600, TJPF_RGB, TJFLAG_STOPONWARNING);
  tjDestroy(h);
  ASSERT_EQ(rc, 0);
  for (const int i : {0, 1000 * 300 + 500, 1000 * 600 - 1}) {
    EXPECT_NEAR(rgb[i * 3], 128, 2) << i;
    EXPECT_NEAR(rgb[i * 3 + 2], 128, 2) << i;
  }
}

// An instance viewing a partner that does not encrypt, at the far end of
// `link`; fresh for each case, so that no buffer of an earlier case counts.
struct viewing {
  viewing() : a(std::make_shared<App>()) {
    a->rootCtx = stop.get_token();
    a->rootCancel = [this] { stop.request_stop(); };
    a->viewTimes.ping = 1h;
    test::warmUp(*a);
    link = std::make_unique<test::PartnerLink>(*a);
  }
  ~viewing() { link.reset(); }

  bool newestIs(const bytes& frame) const {
    const auto n = a->frames().newest();
    return n.jpeg && std::ranges::equal(*n.jpeg, frame);
  }

  std::stop_source stop;
  std::shared_ptr<App> a;
  std::unique_ptr<test::PartnerLink> link;
};

struct floodOutcome {
  std::uint64_t refused = 0;      // frames of the flood the viewer refused
  std::chrono::milliseconds shown{0};  // from the flood's first frame until the ordinary one is newest
  std::size_t peakGrowth = 0;     // resident bytes above the level before the flood, at the peak
};

TEST(FrameFlood, BombsAreRefusedOrBoundedAndTheNextFrameComesAtOnce) {
  const bytes ground = test::blockPicture(320, 200, {});
  const bytes good = test::blockPicture(320, 200, {{32, 32, 16, 16}});
  const struct {
    const char* what;
    int width, height;
    int count;
    bool refused;
  } cases[] = {
      // 64 megapixels: a decoder would need 192 MB for its planes.
      {"8192x8192 at 4:4:4, 1.8 MB each", 8192, 8192, 20, true},
      {"8192x2049 at 4:4:4", 8192, 2049, 20, true},
      // Exactly 16 megapixels passes the header, but is not decoded.
      {"4096x4096 at 4:4:4", 4096, 4096, 20, false},
      // Small enough to be decoded for its changed blocks: one at a time.
      {"2048x2048 at 4:4:4", 2048, 2048, 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bytes bomb = test::flatJPEG(c.width, c.height, Chroma::full);
    floodOutcome out;
    {
      viewing v;
      auto& partner = *v.link->partner;
      ASSERT_TRUE(partner.read());  // the viewer's offer of encryption
      // A partner that does not encrypt: its first frame makes the viewing plain.
      ASSERT_FALSE(partner.send(proto::kKindFrame, ground));
      ASSERT_TRUE(test::eventually([&] { return v.newestIs(ground); }));
      const std::uint64_t refusedBefore = v.a->viewer().framesRefused();
      resetPeak();
      const std::size_t before = statusBytes("VmRSS:");
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < c.count; ++i) ASSERT_FALSE(partner.send(proto::kKindFrame, bomb));
      ASSERT_FALSE(partner.send(proto::kKindFrame, good));
      ASSERT_TRUE(test::eventually([&] { return v.newestIs(good); }, 60s));
      out.shown = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      out.peakGrowth = statusBytes("VmHWM:") - before;
      out.refused = v.a->viewer().framesRefused() - refusedBefore;
    }
    std::printf("[ flood    ] %s: %d frames, %llu refused, ordinary frame shown after %lld ms, peak +%zu MB\n",
                c.what, c.count, static_cast<unsigned long long>(out.refused),
                static_cast<long long>(out.shown.count()), out.peakGrowth >> 20);
    EXPECT_EQ(out.refused, c.refused ? static_cast<std::uint64_t>(c.count) : 0u);
    EXPECT_LT(out.shown, 3s);
    if (kMemoryMeasured) EXPECT_LT(out.peakGrowth, std::size_t{80} << 20);
  }
}

}  // namespace
}  // namespace morvek::app
