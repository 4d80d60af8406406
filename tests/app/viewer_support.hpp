// Helpers of the viewer tests: a view of the state events an App publishes,
// and counters of what a viewer leaves behind (tasks, open descriptors).
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "proto/framing.hpp"
#include "proto/wire.hpp"
#include "support/peer.hpp"
#include "support/scripted_relay.hpp"

namespace morvek::test {

using namespace std::chrono_literals;

// Viewing a partner without a relay: a loopback connection whose far end the
// test holds, kept by the instance as if the relay had approved it. Viewing
// ends when the object goes.
class PartnerLink {
 public:
  explicit PartnerLink(app::App& a);
  ~PartnerLink();
  PartnerLink(const PartnerLink&) = delete;
  PartnerLink& operator=(const PartnerLink&) = delete;

  std::unique_ptr<Peer> partner;  // the far end

 private:
  app::App& app_;
};

// The events an App publishes, as a subscribed stream would receive them.
class EventLog {
 public:
  explicit EventLog(app::App& a);
  ~EventLog();
  // The next event, or nothing within the time limit.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s);
  // True when no event arrives within `d`.
  bool quietFor(std::chrono::milliseconds d);
  // The next event, skipping state snapshots that only tell how the viewing
  // is protected ("viewEnc" set while viewing goes on).
  std::optional<std::string> nextSkippingProtection(std::chrono::milliseconds timeout = 5s);

 private:
  app::App& app_;
  std::shared_ptr<app::sseQueue> q_;
};

// The state snapshot of `a` as the page would receive it now.
std::string snapshotOf(app::App& a);
std::string toastOf(std::string_view msg);

std::future<app::Error> startConnect(app::App& a, std::string id, std::string pw);
void endViewNow(app::App& a, std::string msg = {});

// Open file descriptors of this process (0 where that cannot be counted).
std::size_t openDescriptors();
// Makes the App's network threads create whatever they keep for good (the
// reactor's descriptors), so that later descriptor counts compare like with
// like.
void warmUp(app::App& a);
// Waits until the App runs no viewer task and the process has at most
// `descriptors` open descriptors; false when that does not happen in time.
::testing::AssertionResult settles(app::App& a, std::size_t descriptors,
                                   std::chrono::milliseconds timeout = 5s);

}  // namespace morvek::test
