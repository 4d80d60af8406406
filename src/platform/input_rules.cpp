#include "platform/input_rules.hpp"

#include <algorithm>
#include <utility>

namespace morvek::platform {

double clampUnit(double fraction) {
  if (!(fraction > 0)) return 0;  // also NaN
  return fraction > 1 ? 1 : fraction;
}

int targetPixel(double fraction, int extent) {
  return static_cast<int>(clampUnit(fraction) * (extent - 1));
}

std::int64_t clampWheel(std::int64_t d) { return std::clamp(d, -kWheelLimit, kWheelLimit); }

int wheelClicks(std::int64_t clamped) {
  if (clamped == 0) return 0;
  const std::int64_t notches = (clamped < 0 ? -clamped : clamped) / kWheelNotch;
  return static_cast<int>(std::max<std::int64_t>(notches, 1));
}

bool validVk(std::int64_t vk) { return vk >= 1 && vk <= 254; }

void HeldInputs::note(HeldInput input, bool down) {
  const auto at = std::find(held_.begin(), held_.end(), input);
  if (down && at == held_.end()) held_.push_back(input);
  if (!down && at != held_.end()) held_.erase(at);
}

std::vector<HeldInput> HeldInputs::takeAll() {
  std::vector<HeldInput> all = std::exchange(held_, {});
  std::reverse(all.begin(), all.end());
  return all;
}

MouseButton buttonOf(std::string_view name) {
  if (name == "right") return MouseButton::right;
  if (name == "middle") return MouseButton::middle;
  return MouseButton::left;
}

std::uint32_t buttonFlag(MouseButton button, bool down) {
  switch (button) {
    case MouseButton::right: return down ? kMouseRightDown : kMouseRightUp;
    case MouseButton::middle: return down ? kMouseMiddleDown : kMouseMiddleUp;
    case MouseButton::left: break;
  }
  return down ? kMouseLeftDown : kMouseLeftUp;
}

std::uint32_t keyFlags(bool down, bool ext) {
  return (ext ? kKeyExtended : 0) | (down ? 0 : kKeyUp);
}

AbsoluteMove absoluteMove(int px, int py, int primaryWidth, int primaryHeight, DeskRect desk) {
  if (desk.width < 2) desk.width = primaryWidth;
  if (desk.height < 2) desk.height = primaryHeight;
  const bool onlyPrimary =
      desk.x == 0 && desk.y == 0 && desk.width == primaryWidth && desk.height == primaryHeight;
  // The system maps an absolute coordinate back to the pixel
  // floor(d * extent / 65536). The smallest d that maps onto `offset` is
  // ceil(offset * 65536 / extent); it lands on exactly that pixel, where the
  // textbook offset * 65535 / (extent - 1) falls one pixel short for a few
  // columns near the left or top edge. The last pixel stays below 65536.
  auto scale = [](std::int64_t offset, std::int64_t extent) {
    return static_cast<std::int32_t>((offset * 65536 + extent - 1) / extent);
  };
  AbsoluteMove m;
  m.dx = scale(std::int64_t{px} - desk.x, desk.width);
  m.dy = scale(std::int64_t{py} - desk.y, desk.height);
  m.flags = kMouseMove | kMouseAbsolute | (onlyPrimary ? 0 : kMouseVirtualDesk);
  return m;
}

}  // namespace morvek::platform
