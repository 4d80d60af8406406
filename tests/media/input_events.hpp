// Input records as a viewer's page sends them, for the input tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "proto/wire.hpp"

namespace morvek::testing {

inline proto::wire event(std::string a, double x = 0, double y = 0, std::string b = "") {
  proto::wire w;
  w.A = std::move(a);
  w.X = x;
  w.Y = y;
  w.B = std::move(b);
  return w;
}

inline proto::wire wheel(std::int64_t d) {
  proto::wire w = event("wheel");
  w.D = d;
  return w;
}

inline proto::wire key(std::int64_t vk, bool down, bool ext) {
  proto::wire w = event("key");
  w.Vk = vk;
  w.Down = down;
  w.Ext = ext;
  return w;
}

}  // namespace morvek::testing
