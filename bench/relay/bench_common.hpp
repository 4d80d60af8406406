// Names shared by every part of the relay benchmark.
#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "proto/framing.hpp"
#include "proto/wire.hpp"

namespace morvek::bench {

namespace asio = boost::asio;

namespace proto = morvek::proto;

using boost::system::error_code;

using proto::tcp;

using Clock = std::chrono::steady_clock;

using namespace std::chrono_literals;

constexpr const char* kPassword = "secret";

constexpr auto kPingPeriod = 5s;

}  // namespace morvek::bench
