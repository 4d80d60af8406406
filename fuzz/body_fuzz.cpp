// Decodes arbitrary bytes as the body of every command endpoint, whole and
// cut at an arbitrary point as the body limit cuts it. Checks that decoding
// never crashes, that the first value is found within the body, and that an
// input record that passes the checks is forwarded within its bounds and
// survives an encode/decode round trip.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/wire.hpp"
#include "ui/decode.hpp"

namespace {

using namespace morvek;
using namespace morvek::ui;

void check(bool ok) {
  if (!ok) std::abort();
}

bool near(double a, double b) {
  return a == b || std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b));
}

void decodeAll(std::string_view body, bool complete) {
  decodeConnect(body, complete);
  decodePassword(body, complete);
  decodeServer(body, complete);
  decodeRelay(body, complete);
  if (auto n = ui::firstValue(body, complete)) check(*n <= body.size());
  const auto w = ui::decodeInput(body, complete);
  if (!w) return;
  const ui::inputCheck c = ui::checkInput(*w);
  if (!c.forward) return;
  check(c.known);
  const proto::wire& f = *c.forward;
  check(f.T == "input");
  if (f.A == "move" || f.A == "down" || f.A == "up") {
    check(f.X >= 0 && f.X <= 1 && f.Y >= 0 && f.Y <= 1);
  } else if (f.A == "key") {
    check(f.Vk >= 1 && f.Vk <= 254);
  } else {
    check(f.A == "wheel" && f.D >= -1200 && f.D <= 1200);
  }
  // Numbers pass through the JSON library's text form, which keeps a double
  // to within its last digit but not always bit for bit (x and y of a wheel
  // or key record are not checked and may be of any size): x and y are
  // compared with that allowance, every other field exactly.
  auto again = proto::decodeWire(proto::mustJSON(f));
  check(again.has_value());
  check(near(again->X, f.X) && near(again->Y, f.Y));
  again->X = f.X;
  again->Y = f.Y;
  check(*again == f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  decodeAll(body, true);
  decodeAll(body.substr(0, data[0] * body.size() / 255), false);
  return 0;
}
