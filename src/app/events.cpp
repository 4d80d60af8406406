// State publishing: the snapshot, pushState, toast, fanout and the list of
// open streams with their queues. The HTTP side of the stream is in src/ui.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "app/text.hpp"

namespace morvek::app {

// --- sseQueue ---------------------------------------------------------------

void sseQueue::offer(Event ev) {
  {
    std::lock_guard g(m_);
    // A full queue gives up its oldest event, so a slow reader loses old events and never blocks
    // the publisher.
    if (items_.size() >= kCapacity) items_.pop_front();
    items_.push_back(std::move(ev));
  }
  // A bell that already rings needs no second ring.
  bell_.try_send(error_code{});
}

std::optional<Event> sseQueue::poll() {
  std::lock_guard g(m_);
  if (items_.empty()) return std::nullopt;
  Event ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

asio::awaitable<void> sseQueue::wait() {
  {
    std::lock_guard g(m_);
    if (!items_.empty()) co_return;
  }
  // The result is ignored and the bell may be left over from an event already polled, so returning
  // does not promise an item; poll() can still come back empty.
  co_await bell_.async_receive(asio::as_tuple(asio::use_awaitable));
}

// --- publishing -------------------------------------------------------------

uiState App::snapshotLocked() const {
  // Takes no lock itself: the caller must hold off changes while the fields are copied. HostKey is
  // deliberately absent from the copy.
  uiState s;
  s.ID = cfg.ID;
  s.Password = cfg.Password;
  s.Status = status;
  s.ServerHost = cfg.ServerHost;
  s.ServerPort = cfg.ServerPort;
  // An ephemeral instance reports false even when its settings say true.
  s.RunServer = cfg.RunServer && !ephemeral;
  s.Lan = lan;
  s.RelayErr = relayErr;
  s.Controlled = controlled;
  s.Controller = controller;
  s.Asking = asking;
  s.Asker = asker;
  s.Viewing = viewing;
  s.ViewID = viewID;
  s.ViewName = viewName;
  s.Ephemeral = ephemeral;
  s.Online = online;
  s.Name = name;
  s.Relay = cfg.Relay;
  s.RelayAddr = dialAddrLocked();
  return s;
}

void App::pushState(const uiState& snapshot) {
  // Encoded once, and the streams share that one string. fanout locks mu, so call this without
  // holding it.
  fanout(std::make_shared<const std::string>(encodeState(snapshot)));
}

void App::toast(std::string_view msg) {
  const std::string_view text = trimSpace(msg);
  if (text.empty() || text == "id-taken") return;
  fanout(std::make_shared<const std::string>(encodeToast(text)));
}

void App::fanout(Event event) {
  std::vector<std::shared_ptr<sseQueue>> streams;
  {
    std::lock_guard g(mu);
    // Copying the list lets offer() run without mu held, and the shared pointers keep a queue
    // alive if removeSSE drops it meanwhile.
    streams = sse;
  }
  for (const auto& q : streams) q->offer(event);
}

void App::removeSSE(const std::shared_ptr<sseQueue>& q) {
  std::lock_guard g(mu);
  std::erase(sse, q);
}

}  // namespace morvek::app
