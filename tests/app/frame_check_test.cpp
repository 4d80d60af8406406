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
      {"8192 square", withSize(frame, 8192, 8192), true},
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

}  // namespace
}  // namespace morvek::test
