// The one record of a desktop instance: settings, what the page shows, the
// relay connections as host and as viewer, the newest frame and its waiters,
// the event-stream subscribers, the in-app relay and the root cancellation.
//
// Locks. `mu` guards every mutable field except `relay` and `relayPort`,
// which `relayMu` guards; the two are never held together. `mu` is held only
// to change fields, copy them out and take the state snapshot: never across
// network input or output, closing a connection, publishing to the page
// (pushState, toast and fanout take `mu` themselves; it is not re-entrant) or
// closing the in-app relay. The pattern everywhere: take `mu`, copy out what
// is needed and change fields, take the snapshot, release `mu`, then send,
// close or publish. Fields marked "set once" are written by newApp before any
// other task exists and read without a lock afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/config.hpp"
#include "app/screen.hpp"
#include "app/state.hpp"
#include "proto/framing.hpp"

namespace morvek::relay {
class Relay;
}

namespace morvek::app {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// An error for the user: a finished Indonesian sentence. Nothing means no
// error.
using Error = std::optional<std::string>;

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

// A frame handed to a waiting frame request: its number and JPEG bytes. The
// bytes are shared read-only by the mailbox and every note made from them.
struct frameNote {
  std::uint64_t seq = 0;
  std::shared_ptr<const proto::Payload> jpeg;
};
// A waiting frame request: a queue with room for one note.
using frameSlot = asio::experimental::concurrent_channel<void(error_code, frameNote)>;

// The viewer's time limits. The protocol fixes them; they are adjustable
// only so that tests need not wait for them.
struct viewerTimes {
  std::chrono::milliseconds dial{5'000};          // opening the relay connection
  std::chrono::milliseconds firstAnswer{12'000};  // from "conn" to the relay's first answer
  std::chrono::milliseconds afterWait{70'000};    // from each "wait" to the next answer
  std::chrono::milliseconds ping{5'000};          // keep-alive period while viewing
};

class App;

// The host side's timings. The protocol fixes them; they are adjustable only
// so that tests need not wait them out.
struct hostTimings {
  std::chrono::milliseconds dial{5'000};          // time limit for dialling the relay
  std::chrono::milliseconds answer{8'000};        // for the relay's answer to "reg"
  std::chrono::milliseconds retry{2'000};         // pause before the next connection
  std::chrono::milliseconds keepAlive{5'000};     // between pings once registered
  std::chrono::milliseconds framePeriod{100};     // capture loop ticker
};

// What `run` brings up beside the application core, provided by the parts of
// the program that implement them.
struct uiServer {
  std::string url;             // http://127.0.0.1:<port>/
  // The page's address with a fresh one-time secret that gets the access
  // cookie; only the window is given one, and it is never logged.
  std::function<std::string()> launchURL;
  std::function<void()> close;  // closes the listener and every open request
};
struct runParts {
  // Starts the loopback UI server in the background; on failure returns the
  // listen error and starts nothing.
  std::function<Error(App&, uiServer& out)> serveUI;
  // Starts the host loop as a background task bound to `rootCtx`.
  std::function<void(App&)> startHostLoop;
  // Shows the page at the URL on this thread until the window closes; an
  // error when no window could be shown.
  std::function<Error(App&, const std::string& url)> openWindow;
  // Closes the window that openWindow shows, as its user would; any thread,
  // and before it has opened too. The desktop start-up calls it when the
  // system asks the instance to end (SIGTERM, SIGINT).
  std::function<void()> closeWindow;
};

// The texts of `run` when a part of the instance is missing from this build.
inline constexpr std::string_view kNoUIServer =
    "Server antarmuka Morvek Remote tidak tersedia di versi ini.";
inline constexpr std::string_view kNoWindow =
    "Jendela Morvek Remote tidak tersedia di versi ini.";

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops the threads, then releases the connections and queues while the executor their sockets and timers belong to still exists.
  // Must not run on one of the instance's own threads.
  ~App();

  std::mutex mu;
  std::mutex relayMu;

  config cfg;              // mu
  bool ephemeral = false;  // set once: not the primary instance
  std::string name;        // set once: this computer's display name
  std::string status;      // mu: the page's status line
  bool online = false;     // mu: registered with the relay as host
  bool controlled = false;  // mu: a viewer controls this computer
  std::string controller;   // mu: that viewer's display name
  bool asking = false;      // mu: a viewer's request waits for an answer
  std::string asker;        // mu: the asking viewer's display name
  std::uint64_t askSeq = 0;      // mu: number of the newest request ("ask") shown
  std::uint64_t allowedAsk = 0;  // mu: the request its user allowed, 0 for none
  bool viewing = false;     // mu: viewing a partner
  std::string viewID;       // mu: the partner's ID
  std::string viewName;     // mu: the partner's display name
  std::shared_ptr<::morvek::relay::Relay> relay;  // relayMu: the in-app relay while it runs
  std::int64_t relayPort = 0;                     // relayMu: its port
  std::string relayErr;     // mu: why the in-app relay cannot run
  std::string lan;          // mu: LAN addresses of the relay, one per line
  std::string token;        // set once: the page's access token
  std::shared_ptr<proto::Conn> hostConn;  // mu: the registered host connection
  proto::Sender hostSend;                 // mu: writes on hostConn
  std::shared_ptr<proto::Conn> viewConn;  // mu: the viewer connection
  proto::Sender viewSend;                 // mu: writes on viewConn
  std::shared_ptr<const proto::Payload> frameJPEG;  // mu: newest frame received
  std::uint64_t frameSeq = 0;                       // mu: its number
  std::vector<std::shared_ptr<frameSlot>> frameWaiters;  // mu
  std::vector<std::shared_ptr<sseQueue>> sse;            // mu: open event streams
  std::shared_ptr<screenIO> screen;    // set once: the screen and input the host uses
  std::stop_token rootCtx;             // set once: root of all cancellation
  std::function<void()> rootCancel;    // set once: cancels rootCtx; shutdown only

  // The threads that run the instance's network tasks: relay connections,
  // the UI server's requests and their timers. Blocking work (capture, input
  // injection, file saves) does not run here.
  asio::any_io_executor executor() { return io_.get_executor(); }

  // The relay address that host and viewer dial ("host:port"): MORVEK_RELAY
  // for this run, else the relay chosen in the page (`cfg.Relay`), else the
  // build's. Takes `mu`.
  std::string dialAddr();
  // The same, with `mu` held.
  std::string dialAddrLocked() const;
  // mu: stopped (and replaced) when the relay setting changes, which makes
  // the host loop drop its connection or dial and dial the new relay at once.
  std::stop_source relayChanged;

  // Threads for blocking work: screen captures, input injection and the
  // settings saves of the host side. Never the network threads.
  asio::any_io_executor blockingExecutor() { return blocking_.get_executor(); }

  // ---- Host side ----
  hostTimings hostTimes;  // set once, before the host loop starts

  // Starts hostLoop(rootCtx) on the network threads (runParts::startHostLoop).
  void startHostLoop();
  // The host's task for the life of the instance: one hostSession after the
  // other, the status published and 2 s of pause between them, until `token`
  // is cancelled.
  asio::awaitable<void> hostLoop(std::stop_token token);
  // One connection to the relay as host: dial, register, then serve "ask",
  // "peer", "clear", "bye" and "input" until the connection ends. Returns why
  // it ended (the relay's text when it refused the registration). Never
  // touches `online`, `controlled` or `status` on the way out.
  asio::awaitable<std::string> hostSession(std::stop_token token);
  // Writes one kind-1 message (an encoded `wire`: "allow", "deny", "kick",
  // "pw") on the registered host connection. Returns at once; the write runs
  // in the background and its result is ignored. Without a registered
  // connection the payload is dropped. Any thread.
  void sendHost(std::string payload);
  // Closes the host connection, if any; the host loop registers again 2 s
  // later. Any thread.
  void closeHost();
  // The user's answer to the request shown now: sends "allow" or "deny" and,
  // for an allow, lets the relay's next "peer" for that request through.
  // With no request shown it does nothing and returns false. Any thread.
  bool answerAsk(bool allow);
  // While controlled: every frame period, unless the previous frame is still
  // being captured or sent, one capture (on the blocking threads) sent as a
  // kind-2 message through `send`. Returns as soon as `token` is cancelled; a
  // capture still running then sends nothing.
  asio::awaitable<void> captureLoop(std::stop_token token, proto::Sender send);
  // Host tasks still running: the host loop, keep-alive, capture loops and
  // captures, background sends. Zero once the loop has returned and all
  // they started has ended.
  std::size_t hostTasks() const { return hostTasks_.load(); }

  // ---- Host settings commands (page endpoints). They block briefly for the
  // settings save (and updateServer for the in-app relay): call them from a
  // request's task, not while holding `mu`. Errors are the user's texts. ----

  // Stores `password` trimmed, or 6 fresh digits when `generate` or the text
  // is blank; saves, tells the relay ("pw"), publishes. The stored password,
  // or "Password minimal 4 karakter, tanpa simbol aneh" and nothing changed.
  std::pair<std::string, Error> setPassword(std::string_view password, bool generate);
  // Asks the relay to end the current control ("kick"); nothing when not
  // registered.
  void kickViewer();
  // Stores the server settings, publishes "Menyambungkan ke server...", and
  // when any of the three changed, brings the in-app relay in line and
  // reconnects the host. Errors (checked in this order): "Port harus antara 1
  // dan 65535", "Jendela kedua tidak bisa menjadi server", "Isi alamat
  // server, misalnya 192.168.1.20".
  Error updateServer(std::string_view host, std::int64_t port, bool runServer);
  // Stores the relay chosen in the page (blank: the build's relay again),
  // saves, publishes "Menyambungkan ke server..." and, when it changed, makes
  // the host dial it at once. The viewer's next connection dials it too. An
  // error (relaySettingError's sentence) changes nothing.
  Error setRelay(std::string_view relay);
  // Starts, moves or stops the in-app relay as the settings say; sets
  // `relayErr` and `lan` and publishes them.
  void syncRelay();

  // Brings the instance up and blocks until the window closes. An error when
  // the UI server cannot start or no window can be shown.
  Error run(const runParts& parts);
  // Takes the instance down; once, on the way out of `run`. Not on the
  // instance's network threads: it waits for the viewer's "bye" to go out.
  void shutdown();

  // Writes `cfg` to the settings file; nothing in an ephemeral instance.
  // Saves never overlap, and each writes the settings as they are when it
  // gets its turn, so the file ends with the newest settings.
  void saveConfig();

  // The state of the page. Call with `mu` held.
  uiState snapshotLocked() const;
  // Encodes the snapshot and sends it to every open stream.
  void pushState(const uiState& snapshot);
  // Sends a trimmed message to every open stream; nothing for a blank text or
  // the host loop's internal "id-taken".
  void toast(std::string_view msg);
  // Offers one encoded event to every open stream, in order, never waiting.
  void fanout(Event event);
  // Takes a stream's queue out of `sse`.
  void removeSSE(const std::shared_ptr<sseQueue>& q);

  // --- Viewing a partner (viewer.cpp) ---------------------------------------
  //
  // All three are coroutines for any executor; they never throw and never
  // hold `mu` across a suspension.

  // Dials the relay, asks it for the partner `id` with `password` and waits
  // for the answer: up to viewTimes.firstAnswer, renewed to
  // viewTimes.afterWait by each "wait" (the partner's user has 60 s to
  // decide). Nothing means viewing has started: `viewing`, `viewID`,
  // `viewName`, `viewConn` and `viewSend` are set and the state is
  // published. Otherwise a sentence for the user; App is then unchanged and
  // the connection closed. Cancelling the calling coroutine (terminal
  // cancellation) gives up the attempt and closes its connection. At most
  // one connection is ever stored: an approval that arrives while another
  // viewing has started says "bye" on its own connection and fails with
  // "Masih terhubung. Putuskan dulu.".
  asio::awaitable<Error> viewerConnect(std::string id, std::string password);
  // The reader of a viewer connection: hands every frame to publishFrame
  // until the connection fails or the relay says "bye", then ends viewing
  // with "Sesi remote berakhir" if `conn` is still the stored connection.
  // Run on the connection's strand.
  asio::awaitable<void> viewerRead(std::shared_ptr<proto::Conn> conn);
  // Ends viewing, if there is any: clears the viewer fields and the frame
  // slot, says "bye" on the connection and closes it, publishes the state and
  // shows `msg` as a toast (none for a blank text). While idle it does
  // nothing at all. Input for the partner goes through `viewSend`, read under
  // `mu`: `co_await send->send(proto::kKindJSON, bytes)`.
  asio::awaitable<void> endView(std::string msg);

  viewerTimes viewTimes;                  // set once
  std::atomic<int> viewerTasks{0};        // readers and keep-alives still running
  std::atomic<std::uint64_t> framesRefused{0};  // partner frames that were not an acceptable JPEG
  // endView with no message, from a thread outside the instance's network
  // threads; returns once the "bye" has been written or has failed.
  void endViewAndWait();

  // --- The frame mailbox (mailbox.cpp) --------------------------------------

  // Stores a private copy of `jpeg` as the newest frame, numbers it and hands
  // it to every waiting request. Never waits for a reader; the caller may
  // reuse its buffer afterwards. Any thread.
  void publishFrame(std::span<const std::uint8_t> jpeg);
  // A frame newer than `after` (the number of the newest frame the caller
  // has, 0 for none): the stored one at once when it is newer and not empty,
  // else the next one published, whatever its number. The note's bytes are
  // never null and are empty only for a zero-length frame that was
  // published while this request waited. No time limit: the wait ends only
  // with a frame or with the calling coroutine's cancellation, which gives
  // operation_aborted and no frame. Any executor.
  asio::awaitable<std::pair<error_code, frameNote>> waitFrame(std::uint64_t after);
  // Takes a waiter's queue out of `frameWaiters`.
  void removeWaiter(const std::shared_ptr<frameSlot>& q);

 private:
  std::mutex saveMu_;  // serialises saveConfig; taken before mu, never under it
  std::stop_source stop_;
  std::once_flag shutdownOnce_;
  std::atomic<std::size_t> hostTasks_{0};
  asio::thread_pool io_{2};
  // Declared after io_ so it stops first: a blocking job that finishes while
  // the instance is torn down still finds the network threads' executor.
  asio::thread_pool blocking_{2};
  friend class hostTask;

  friend std::shared_ptr<App> newApp(bool primary);
};

// Builds the record of a primary (settings loaded, repaired and saved back at
// once) or an ephemeral instance (temporary ID and password, no relay,
// nothing saved). Never fails.
std::shared_ptr<App> newApp(bool primary);

}  // namespace morvek::app
