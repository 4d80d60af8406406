// State publishing: the snapshot, the open streams and their queues. The HTTP
// side of the stream is in src/ui.
#include "app/page_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/dial.hpp"
#include "app/text.hpp"
#include "proto/messages.hpp"

namespace morvek::app {

// --- sseQueue ---------------------------------------------------------------

void sseQueue::offer(Event ev) {
  {
    std::lock_guard g(m_);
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
  co_await bell_.async_receive(asio::as_tuple(asio::use_awaitable));
}

// --- PageState --------------------------------------------------------------

uiState snapshotOf(const pageFields& f) {
  uiState s;
  s.ID = f.cfg.ID;
  s.Password = f.cfg.Password;
  s.Status = f.status;
  s.ServerHost = f.cfg.ServerHost;
  s.ServerPort = f.cfg.ServerPort;
  s.RunServer = f.cfg.RunServer && !f.ephemeral;
  s.Lan = f.lan;
  s.RelayErr = f.relayErr;
  s.Controlled = f.controlled;
  s.Controller = f.controller;
  s.Asking = f.asking;
  s.Asker = f.asker;
  s.Viewing = f.viewing;
  s.ViewID = f.viewID;
  s.ViewName = f.viewName;
  s.Ephemeral = f.ephemeral;
  s.Online = f.online;
  s.Name = f.name;
  s.Relay = f.cfg.Relay;
  s.RelayAddr = dialAddrFor(f.cfg.Relay);
  s.ControlEnc = f.controlEnc;
  s.ControlCode = f.controlCode;
  s.ViewEnc = f.viewEnc;
  s.ViewCode = f.viewCode;
  s.PlainChoice = f.plainChoice;
  s.AccessWarn = f.accessWarn;
  return s;
}

uiState PageState::snapshot() const {
  Lock g(mu_);
  return snapshotOf(f_);
}

std::pair<std::shared_ptr<sseQueue>, uiState> PageState::subscribe(asio::any_io_executor ex) {
  auto q = std::make_shared<sseQueue>(std::move(ex));
  Lock g(mu_);
  streams_.push_back(q);
  return {q, snapshotOf(f_)};
}

void PageState::unsubscribe(const std::shared_ptr<sseQueue>& q) {
  Lock g(mu_);
  std::erase(streams_, q);
}

std::size_t PageState::streams() const {
  Lock g(mu_);
  return streams_.size();
}

void PageState::dropStreams() {
  Lock g(mu_);
  streams_.clear();
}

void PageState::publish() {
  Lock g(mu_);
  publishLocked();
}

void PageState::toast(std::string_view msg) {
  const std::string_view text = trimSpace(msg);
  if (text.empty() || text == proto::kErrIDTaken) return;
  const Event ev = std::make_shared<const std::string>(encodeToast(text));
  Lock g(mu_);
  fanoutLocked(ev);
}

void PageState::publishLocked() {
  fanoutLocked(std::make_shared<const std::string>(encodeState(snapshotOf(f_))));
}

// Offering never waits (a full queue drops its oldest event), so it is done
// under the lock: every stream gets the events in the order of the changes.
void PageState::fanoutLocked(const Event& event) {
  for (const auto& q : streams_) q->offer(event);
}

}  // namespace morvek::app
