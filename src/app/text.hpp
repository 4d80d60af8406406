// Small text helpers of the application core: the protocol's own, so that
// settings, names and commands are trimmed by one rule.
#pragma once

#include "proto/rules.hpp"

namespace morvek::app {

using proto::trimSpace;

}  // namespace morvek::app
