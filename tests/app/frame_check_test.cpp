// What the viewer lets through to the page: the host's own JPEGs, and
// nothing the browser would decode as another format or as an absurd image.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/frame_check.hpp"
#include "platform/jpeg_encoder.hpp"

namespace morvek::test {
namespace {

using bytes = std::vector<std::uint8_t>;

// A frame as our host encodes it.
bytes hostFrame(int width, int height) {
  platform::FrameImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0x80);
  platform::JpegEncoder encoder;
  bytes out;
  EXPECT_FALSE(encoder.encode(image, platform::kJPEGQuality, out));
  return out;
}

// Where the frame header's marker (FF C0) stands.
std::size_t frameHeaderAt(const bytes& b) {
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) return i;
  }
  ADD_FAILURE() << "no frame header";
  return 0;
}

bytes withSize(bytes b, unsigned width, unsigned height) {
  const std::size_t at = frameHeaderAt(b);
  b[at + 5] = static_cast<std::uint8_t>(height >> 8);
  b[at + 6] = static_cast<std::uint8_t>(height);
  b[at + 7] = static_cast<std::uint8_t>(width >> 8);
  b[at + 8] = static_cast<std::uint8_t>(width);
  return b;
}

bytes withCoding(bytes b, std::uint8_t marker) {
  b[frameHeaderAt(b) + 1] = marker;
  return b;
}

bytes of(std::string_view s) { return bytes(s.begin(), s.end()); }

TEST(FrameCheck, AcceptsJPEGsAndNothingElse) {
  const bytes frame = hostFrame(320, 200);
  ASSERT_GT(frame.size(), 100u);
  bytes cut = frame;
  cut.pop_back();
  bytes trailing = frame;
  trailing.push_back(0);
  bytes noStart = frame;
  noStart[1] = 0xD9;
  // A segment whose length runs past the end of the image.
  bytes longSegment = frame;
  longSegment[4] = 0xFF;
  longSegment[5] = 0xFF;
  // A scan before any frame header.
  bytes scanFirst = frame;
  scanFirst[3] = 0xDA;

  const struct {
    const char* what;
    bytes data;
    bool ok;
  } cases[] = {
      {"the host's frame", frame, true},
      {"a 1024-wide frame", hostFrame(1024, 576), true},
      {"extended sequential", withCoding(frame, 0xC1), true},
      {"progressive", withCoding(frame, 0xC2), true},
      // No screen has more than 16 megapixels (16 * 1024 * 1024): a frame
      // that declares more would cost its decoder hundreds of megabytes.
      {"4096 square: 16 megapixels", withSize(frame, 4096, 4096), true},
      {"8192x2048: 16 megapixels", withSize(frame, 8192, 2048), true},
      {"8192 wide, 1 high", withSize(frame, 8192, 1), true},
      {"8192 square: 64 megapixels", withSize(frame, 8192, 8192), false},
      {"8192x2049", withSize(frame, 8192, 2049), false},
      {"4097x4096", withSize(frame, 4097, 4096), false},
      {"2049x8192", withSize(frame, 2049, 8192), false},
      {"lossless", withCoding(frame, 0xC3), false},
      {"arithmetic coding", withCoding(frame, 0xC9), false},
      {"hierarchical", withCoding(frame, 0xC5), false},
      {"8193 wide", withSize(frame, 8193, 200), false},
      {"8193 high", withSize(frame, 320, 8193), false},
      {"no width", withSize(frame, 0, 200), false},
      {"no height", withSize(frame, 320, 0), false},
      {"cut short", cut, false},
      {"a byte after the end", trailing, false},
      {"no start marker", noStart, false},
      {"a segment past the end", longSegment, false},
      {"a scan before the frame header", scanFirst, false},
      {"only start and end", {0xFF, 0xD8, 0xFF, 0xD9}, false},
      {"empty", {}, false},
      {"PNG", of("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"), false},
      {"GIF", of("GIF89a\x01\x00\x01\x00"), false},
      {"WebP", of("RIFF\x1a\x01\x02\x03WEBPVP8 "), false},
      {"SVG ending like a JPEG", of("<svg xmlns='http://www.w3.org/2000/svg'/>\xFF\xD9"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::acceptableFrame(c.data), c.ok) << c.what;
  }
}

// The viewer logs a frame that is too large apart from one that is no
// JPEG at all, with the size it declared.
TEST(FrameCheck, TellsTooLargeFromNotAJPEG) {
  const bytes frame = hostFrame(320, 200);
  const struct {
    const char* what;
    bytes data;
    app::FrameVerdict verdict;
    unsigned width, height;
  } cases[] = {
      {"the host's frame", frame, app::FrameVerdict::ok, 320, 200},
      {"64 megapixels", withSize(frame, 8192, 8192), app::FrameVerdict::tooLarge, 8192, 8192},
      {"a side too long", withSize(frame, 9000, 16), app::FrameVerdict::tooLarge, 9000, 16},
      {"no width", withSize(frame, 0, 200), app::FrameVerdict::notJPEG, 0, 200},
      {"lossless and large", withCoding(withSize(frame, 8192, 8192), 0xC3), app::FrameVerdict::notJPEG, 0, 0},
      {"PNG", of("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"), app::FrameVerdict::notJPEG, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto check = app::checkFrame(c.data);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.width, c.width);
    EXPECT_EQ(check.height, c.height);
  }
}

}  // namespace
}  // namespace morvek::test
