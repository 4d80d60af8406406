#include "app/tasks.hpp"

#include "proto/messages.hpp"

namespace morvek::app {

asio::awaitable<void> keepAlive(std::shared_ptr<proto::Conn> c, std::chrono::milliseconds period,
                                std::stop_token stop) {
  static const std::string ping = proto::mustJSON(proto::records::ping());
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  stopNotice notice(ex, std::move(stop));
  asio::steady_timer ticker(ex);
  auto next = clock::now();
  for (;;) {
    next += period;
    if (const auto now = clock::now(); next <= now) {
      while (next <= now) next += period;
    }
    ticker.expires_at(next);
    if (!co_await notice.until(ticker)) co_return;
    if (co_await c->send(proto::kKindJSON, proto::bytes(ping))) {
      c->close();
      co_return;
    }
  }
}

}  // namespace morvek::app
