#include "app/tasks.hpp"

#include "proto/messages.hpp"

namespace morvek::app {

asio::awaitable<void> keepAlive(std::shared_ptr<proto::Conn> c, std::chrono::milliseconds period,
                                std::stop_token stop) {
  auto ping = [c]() -> asio::awaitable<bool> {
    static const std::string text = proto::mustJSON(proto::records::ping());
    if (!co_await c->send(proto::kKindJSON, proto::bytes(text))) co_return true;
    c->close();
    co_return false;
  };
  co_await everyPeriod(period, std::move(stop), ping);
}

}  // namespace morvek::app
