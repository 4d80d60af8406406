// The router of the UI server: it takes the decision of access.hpp for each
// request, sets the headers every answer carries and calls the handler.
// `route` is the server's only handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>

#include "app/app.hpp"
#include "ui/access.hpp"
#include "ui/http.hpp"
#include "ui/launch.hpp"

namespace morvek::ui {

bool auth(const app::App& app, const http::request_header<>& req);

// What the router keeps from one request to the next: the launch secrets and
// the requests it refused as coming from another origin.
class routerState {
 public:
  launchGate launch;
  // Set by the server before it serves: closes every connection it serves
  // but the one from `keep`. Used when the window's way in was taken, so
  // that nothing opened with the old cookie stays (event streams, frame
  // waits). Any thread.
  std::function<void(const tcp::endpoint& keep)> dropOthers;

  // Counts a refusal and logs it, at most one line a minute (with the number
  // refused since the last line). Any thread.
  void noteRefusal(std::string_view reason);
  std::uint64_t refused() const { return refused_.load(); }

 private:
  std::atomic<std::uint64_t> refused_{0};
  std::mutex logMu_;
  std::chrono::steady_clock::time_point lastLog_{};  // logMu_
  bool logged_ = false;                               // logMu_
  std::uint64_t unlogged_ = 0;                        // logMu_
};

// Answers one request; runs on the connection's strand.
asio::awaitable<void> route(app::App& app, routerState& state, exchange& ex);

// GET "/": the page. With a fresh launch secret in the query ("launch=") the
// answer is a redirect to "/" that sets the access cookie; with any other
// launch secret the same redirect without it; without one, the page alone.
// A secret spent before and presented again revokes the access given so
// far and gives the window a fresh way in (App::accessTaken).
asio::awaitable<void> handleIndex(app::App& app, routerState& state, exchange& ex);

// The common headers, the cookie and the page's content security policy.
inline constexpr std::string_view kCSP =
    "default-src 'none'; img-src 'self' blob: data:; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'; connect-src 'self'";
std::string accessCookie(std::string_view token);

}  // namespace morvek::ui
