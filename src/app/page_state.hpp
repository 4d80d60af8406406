// What the page of an instance shows, and the open event streams that follow
// it. Every change goes through `update`, which changes the fields, takes the
// snapshot and offers it to every stream under one hold of the lock, so the
// streams see the changes in the order they were made.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/config.hpp"
#include "app/lock.hpp"
#include "app/state.hpp"

namespace morvek::app {

namespace asio = boost::asio;
using boost::system::error_code;

// One encoded event of the state stream; the same bytes go to every stream.
using Event = std::shared_ptr<const std::string>;

// The queue of one open event stream: room for 8 events. Offering never
// waits: a full queue drops its oldest event to make room. The stream's task
// is the one consumer.
class sseQueue {
 public:
  static constexpr std::size_t kCapacity = 8;

  explicit sseQueue(asio::any_io_executor ex) : bell_(std::move(ex), 1) {}
  sseQueue(const sseQueue&) = delete;
  sseQueue& operator=(const sseQueue&) = delete;

  // Any thread; never blocks on the consumer.
  void offer(Event ev);
  // The oldest waiting event, if any. Any thread.
  std::optional<Event> poll();
  // Completes once an event may be waiting (possibly spuriously). One waiter
  // at a time.
  asio::awaitable<void> wait();

 private:
  std::mutex m_;
  std::deque<Event> items_;
  // The doorbell: holds at most one ring, so rings never pile up.
  asio::experimental::concurrent_channel<void(error_code)> bell_;
};

// The fields the page shows. The settings are among them: the page shows the
// ID, the password and the server settings, never the host key.
struct pageFields {
  config cfg;
  std::string name;         // this computer's display name
  bool ephemeral = false;   // not the primary instance
  std::string status;       // the status line
  bool online = false;      // registered with the relay as host
  bool controlled = false;  // a viewer controls this computer
  std::string controller;   // that viewer's display name
  bool asking = false;      // a viewer's request waits for an answer
  std::string asker;        // the asking viewer's display name
  bool viewing = false;     // viewing a partner
  std::string viewID;       // the partner's ID
  std::string viewName;     // the partner's display name
  std::string relayErr;     // why the in-app relay cannot run
  std::string lan;          // LAN addresses of the in-app relay, one per line
  std::string controlEnc;   // "e2e", "plain" or empty: the control of this computer
  std::string controlCode;  // its code to compare
  std::string viewEnc;      // "e2e", "plain" or empty: the viewing of a partner
  std::string viewCode;     // its code to compare
  bool plainChoice = false; // the control waits for its user to choose plain
  bool accessWarn = false;  // the window's way in was used by someone else
};

// The state as the page sees it.
uiState snapshotOf(const pageFields& f);

class PageState {
 public:
  PageState() = default;
  PageState(const PageState&) = delete;
  PageState& operator=(const PageState&) = delete;

  // Runs `look` on the fields under the lock and returns what it returns.
  // `look` must not call back into this object.
  template <class F>
  auto read(F&& look) const {
    Lock g(mu_);
    return std::forward<F>(look)(std::as_const(f_));
  }

  // Runs `change` on the fields, then sends the new snapshot to every open
  // stream, all under the lock; returns what `change` returns. `change` must
  // not call back into this object.
  template <class F>
  auto update(F&& change) {
    Lock g(mu_);
    if constexpr (std::is_void_v<std::invoke_result_t<F, pageFields&>>) {
      std::forward<F>(change)(f_);
      publishLocked();
    } else {
      auto result = std::forward<F>(change)(f_);
      publishLocked();
      return result;
    }
  }

  // Runs `change` on the fields without publishing them: for a change that
  // is published only once something else (a settings save) has happened.
  template <class F>
  auto change(F&& change) {
    Lock g(mu_);
    return std::forward<F>(change)(f_);
  }
  // Sends the snapshot as it is now to every open stream.
  void publish();

  // The snapshot as it is now.
  uiState snapshot() const;

  // Opens a stream: its queue, registered, and the snapshot it starts with.
  // A change made before is in the snapshot, a change made after is offered
  // to the queue.
  std::pair<std::shared_ptr<sseQueue>, uiState> subscribe(asio::any_io_executor ex);
  // Closes a stream opened by subscribe.
  void unsubscribe(const std::shared_ptr<sseQueue>& q);
  // Streams open now.
  std::size_t streams() const;
  // Every open stream dropped; the queues stay with their holders.
  void dropStreams();

  // Sends a trimmed message to every open stream; nothing for a blank text or
  // the host loop's internal "id-taken".
  void toast(std::string_view msg);

 private:
  void publishLocked() REQUIRES(mu_);
  void fanoutLocked(const Event& event) REQUIRES(mu_);

  mutable Mutex mu_;
  pageFields f_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<sseQueue>> streams_ GUARDED_BY(mu_);
};

}  // namespace morvek::app
