// A desktop instance: its settings and page state, the host side (registered
// with the relay, streaming the screen while controlled), the viewer side
// (viewing a partner), the frame mailbox that hands the partner's frames to
// the page, the in-app relay, and the threads all of them run on.
//
// Each part keeps its own state behind its own lock and a small interface;
// no lock is held while another part is called, and none across network
// input or output. The fields marked "set once" are written before any task
// exists and read without a lock afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/access_token.hpp"
#include "app/config.hpp"
#include "app/frame_mailbox.hpp"
#include "app/inapp_relay.hpp"
#include "app/lock.hpp"
#include "app/page_state.hpp"
#include "app/screen.hpp"
#include "app/session_seal.hpp"
#include "app/state.hpp"
#include "app/tasks.hpp"
#include "proto/framing.hpp"

namespace morvek::app {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// An error for the user: a finished Indonesian sentence. Nothing means no
// error.
using Error = std::optional<std::string>;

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
  // After "peer", how long the first frame waits for the viewer's offer of
  // encryption; a viewer that offers nothing by then gets nothing until this
  // computer's user chooses to go on without encryption.
  std::chrono::milliseconds offerWait{3'000};
  // After the offer, how long the viewer has to send the key it committed
  // to; a control still without it then ends.
  std::chrono::milliseconds keyWait{5'000};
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
  // A launch URL with a fresh one-time secret at each call (the page's
  // plain address when the UI server gives none).
  using launchSource = std::function<std::string()>;
  // Shows the page on this thread until the window closes, at a launch URL
  // that `launch` gives (a window that cannot open after taking one takes
  // another for the next way of showing it); an error when no window could
  // be shown.
  std::function<Error(App&, const launchSource& launch)> openWindow;
  // The window's way in has been used (its launch secret spent): whatever
  // held the secret for it goes. Any thread; optional.
  std::function<void()> windowEntryUsed;
  // Gives the open window a fresh way in at the URL (a launch URL), after
  // the old one was used by someone else. Any thread; optional.
  std::function<void(const std::string& url)> renewWindowEntry;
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

// Why a control of this computer ended here, as the page's toast says it.
inline constexpr std::string_view kControlKeyMismatch =
    "Kontrol diakhiri: kunci enkripsi dari pengontrol tidak cocok dengan tawarannya. Sambungan "
    "mungkin disadap.";
inline constexpr std::string_view kControlKeyLate =
    "Kontrol diakhiri: pengontrol tidak menyelesaikan pertukaran kunci enkripsi tepat waktu.";

// The host side: one connection to the relay at a time, registered under
// the instance's ID; shows a viewer's request, streams the screen to the
// viewer its user allowed and applies that viewer's input.
class HostSide {
 public:
  explicit HostSide(App& app) : app_(app) {}
  HostSide(const HostSide&) = delete;
  HostSide& operator=(const HostSide&) = delete;

  // The host's task for the life of the instance: one session after the
  // other, the status published and 2 s of pause between them, until `token`
  // is cancelled.
  asio::awaitable<void> loop(std::stop_token token);
  // One connection to the relay as host: dial, register, then serve "ask",
  // "peer", "clear", "bye" and "input" until the connection ends. Returns why
  // it ended (the relay's text when it refused the registration). Never
  // touches "online", "controlled" or the status on the way out.
  asio::awaitable<std::string> session(std::stop_token token);
  // While controlled: once `seal` is sealed or plain, a capture (on the
  // blocking threads) whenever the screen may have changed, at most one a
  // frame period and never two at once, each sent through `seal` as a kind-2
  // message on `conn`; the page is told how the control is protected. Still
  // deciding once hostTimes.offerWait has passed, the page asks its user
  // whether to go on without encryption (choosePlain); an offer whose key
  // has not come within hostTimes.keyWait ends the control. Without `seal`
  // frames go plain at once. Returns as soon as `token` is cancelled, or
  // when the control has ended; a capture still running then sends nothing.
  asio::awaitable<void> captureLoop(std::stop_token token, std::shared_ptr<proto::Conn> conn,
                                    std::shared_ptr<HostSeal> seal = nullptr);

  // Writes one kind-1 message (an encoded record: "allow", "deny", "kick",
  // "pw") on the registered connection. Returns at once; the write runs in
  // the background and its result is ignored. Without a registered
  // connection the payload is dropped. Any thread.
  void send(std::string payload);
  // Closes the registered connection, if any; the loop registers again 2 s
  // later. Any thread.
  void close();
  // The user's answer to the request shown now: sends "allow" or "deny" and,
  // for an allow, lets the relay's next "peer" for that request through; a
  // denied request leaves the page at once. With no request shown it does
  // nothing and returns false. Any thread.
  bool answer(bool allow);
  // Ends the control of this computer here, whatever the relay does next:
  // capture and input stop, held keys are released and the page no longer
  // shows the control, then the relay is asked to drop the viewer ("kick").
  // `why`, when not blank, is shown to the user. Without a control it only
  // sends the "kick". Any thread.
  void endControl(std::string_view why = {});
  // The user chose to go on without encryption with a viewer that offered
  // none: the control waiting for that choice goes plain and the input held
  // meanwhile is carried out. False when no control waits for it. Any
  // thread.
  bool choosePlain();
  // Ends the current pass of the loop (the connection or the dial) and dials
  // again at once: the relay setting changed. Any thread.
  void relayMoved();
  // True while registered with the relay.
  bool registered() const;
  // Forgets the registered connection without closing it: the instance's
  // threads have stopped. Only from App's destructor.
  void drop();

 private:
  asio::awaitable<std::string> connected(std::shared_ptr<proto::Conn> c, std::stop_token loop,
                                         std::string id, std::string pw, std::string hostKey);
  struct control;
  void refusePeer(const std::shared_ptr<proto::Conn>& c);
  void sendOn(const std::shared_ptr<proto::Conn>& c, std::string payload);
  // Takes the control that `seal` belongs to (any when null) out of this
  // side, or null when it is not the current one.
  std::shared_ptr<control> takeControl(const HostSeal* seal = nullptr);
  // Stops `ctl` here: no more frames or input, held keys released.
  void stopControl(control& ctl);
  // The page after a control ended: not controlled, `status` shown.
  void showControlEnded(std::string_view status);
  // The control that `seal` belongs to ends here with `why` shown to the
  // user, and the relay is asked to drop its viewer.
  void endControlOf(const HostSeal& seal, std::string_view why);

  App& app_;
  mutable Mutex mu_;
  std::shared_ptr<proto::Conn> conn_ GUARDED_BY(mu_);  // the registered connection
  bool askShown_ GUARDED_BY(mu_) = false;              // a request waits for its user's answer
  std::uint64_t askSeq_ GUARDED_BY(mu_) = 0;           // number of the newest request shown
  std::uint64_t allowedAsk_ GUARDED_BY(mu_) = 0;       // the request its user allowed, 0 for none
  std::stop_source relayChanged_ GUARDED_BY(mu_);      // stopped (and replaced) by relayMoved
  std::shared_ptr<control> control_ GUARDED_BY(mu_);   // the control of this computer, if any
};

// The viewer side: at most one connection to a partner through the relay.
// Every coroutine here runs on any executor, never throws and never holds a
// lock across a suspension.
class ViewerSide {
 public:
  explicit ViewerSide(App& app) : app_(app) {}
  ViewerSide(const ViewerSide&) = delete;
  ViewerSide& operator=(const ViewerSide&) = delete;

  // Dials the relay, asks it for the partner `id` with `password` and waits
  // for the answer: up to viewTimes.firstAnswer, renewed to
  // viewTimes.afterWait by each "wait" (the partner's user has 60 s to
  // decide). Nothing means viewing has started: the connection is kept, its
  // reader and keep-alive run and the page shows the partner. Otherwise a
  // sentence for the user; nothing is then kept and the connection is
  // closed. Cancelling the calling coroutine (terminal cancellation) gives
  // up the attempt and closes its connection. At most one connection is
  // ever kept: an approval that arrives while another viewing has started
  // says "bye" on its own connection and fails with "Masih terhubung.
  // Putuskan dulu.".
  asio::awaitable<Error> connect(std::string id, std::string password);
  // Ends viewing, if there is any: forgets the connection and the stored
  // frame, says "bye" on the connection and closes it, publishes the state
  // and shows `msg` as a toast (none for a blank text). While idle it does
  // nothing at all.
  asio::awaitable<void> end(std::string msg);
  // end with no message, from a thread outside the instance's network
  // threads; returns once the "bye" has been written or has failed.
  void endAndWait();
  // Keeps `conn`, whose handshake the relay has approved, as the viewer
  // connection to the partner `id` named `partnerName` and starts its reader
  // and keep-alive; "Masih terhubung. Putuskan dulu." (after a "bye" on
  // `conn`) when another viewing has started meanwhile. Any executor.
  asio::awaitable<Error> adopt(std::shared_ptr<proto::Conn> conn, std::string id, std::string partnerName);
  // Sends one input record to the partner; nothing while not viewing. A
  // failed send is the connection's business (its reader ends viewing).
  asio::awaitable<void> sendToPartner(std::string record);
  // True while a viewer connection is kept.
  bool active() const;
  // Partner frames refused: not sealed as the viewing requires, or not an
  // acceptable JPEG.
  std::uint64_t framesRefused() const { return framesRefused_.load(); }
  // Forgets the connection without closing it: the instance's threads have
  // stopped. Only from App's destructor.
  void drop();

 private:
  struct session;
  asio::awaitable<Error> handshake(std::shared_ptr<proto::Conn> conn, std::string id,
                                   std::string password);
  asio::awaitable<void> read(std::shared_ptr<session> s);
  bool isCurrent(const std::shared_ptr<session>& s) const;
  // Shows how the viewing `s` is protected, while it is the current one.
  void publishSeal(const std::shared_ptr<session>& s);

  App& app_;
  mutable Mutex mu_;
  std::shared_ptr<session> current_ GUARDED_BY(mu_);  // the connection while viewing
  std::atomic<std::uint64_t> framesRefused_{0};
};

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops the threads, then releases the connections and queues while the
  // executor their sockets and timers belong to still exists. Must not run
  // on one of the instance's own threads.
  ~App();

  // ---- Set once, before any task starts ----
  accessToken token;                   // the page's access token
  std::shared_ptr<screenIO> screen;    // the screen and input the host uses
  std::stop_token rootCtx;             // root of all cancellation
  std::function<void()> rootCancel;    // cancels rootCtx; shutdown only
  hostTimings hostTimes;
  viewerTimes viewTimes;

  // ---- The parts ----
  PageState& page() { return page_; }
  const PageState& page() const { return page_; }
  FrameMailbox& frames() { return frames_; }
  HostSide& host() { return host_; }
  ViewerSide& viewer() { return viewer_; }
  const InAppRelay& inAppRelay() const { return inAppRelay_; }

  // The state of the page now.
  uiState snapshot() const { return page_.snapshot(); }
  // The settings as they are now.
  config settings() const;
  // This computer's display name, and whether this is a second instance
  // (temporary identity, no relay, nothing saved).
  std::string name() const;
  bool ephemeral() const;

  // The threads that run the instance's network tasks: relay connections,
  // the UI server's requests and their timers. Blocking work (capture, input
  // injection, file saves) does not run here.
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Threads for blocking work: screen captures, input injection and the
  // settings saves of the host side. Never the network threads.
  asio::any_io_executor blockingExecutor() { return blocking_.get_executor(); }

  // Starts `task` on `ex`, counted in tasks() until its frame is gone.
  void spawn(asio::any_io_executor ex, asio::awaitable<void> task);
  // The instance's tasks still running: the host loop, keep-alives, capture
  // loops and captures, background sends, viewer readers. Zero once the host
  // loop has returned, viewing has ended and all they started has ended.
  std::size_t tasks() const { return tasks_.load(); }
  // The count a task holds while it runs (spawn takes one itself).
  countedTask countTask() { return countedTask(tasks_); }

  // The relay address that host and viewer dial ("host:port"): MORVEK_RELAY
  // for this run, else the relay chosen in the page, else the build's.
  std::string dialAddr() const;

  // Starts host().loop(rootCtx) on the network threads
  // (runParts::startHostLoop).
  void startHostLoop();

  // ---- The page's commands. They block briefly for the settings save (and
  // updateServer for the in-app relay): call them from a request's task.
  // Errors are the user's texts. ----

  // Stores `password` trimmed, or 6 fresh digits when `generate` or the text
  // is blank; saves, tells the relay ("pw"), publishes. The stored password,
  // or "Password minimal 4 karakter, tanpa simbol aneh" and nothing changed.
  std::pair<std::string, Error> setPassword(std::string_view password, bool generate);
  // Ends the current control here and asks the relay to drop its viewer
  // ("kick"); nothing is sent when not registered.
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
  // Starts, moves or stops the in-app relay as the settings say, and
  // publishes why it cannot run or its LAN addresses.
  void syncRelay();

  // ---- The window's way in. Called by the UI server, from its requests'
  // tasks. ----

  // What the window does for the two calls below (runParts' hooks); set by
  // run, before the UI server starts, or by a test before it serves.
  void setWindowHooks(std::function<void()> entryUsed,
                      std::function<void(const std::string&)> renewEntry) {
    windowEntryUsed_ = std::move(entryUsed);
    renewWindowEntry_ = std::move(renewEntry);
  }
  // The window's launch secret was spent (its first use).
  void launchUsed();
  // A spent launch secret was presented again: the window's way in reached
  // someone else, who may have been first. Every cookie given out so far is
  // revoked (a new token), the page is told (accessWarn) and the log says
  // so ("akses:"), and the window gets `freshURL`, a launch URL of a new
  // secret. The UI server drops the connections of the old token itself.
  void accessTaken(const std::string& freshURL);

  // Brings the instance up and blocks until the window closes. An error when
  // the UI server cannot start or no window can be shown.
  Error run(const runParts& parts);
  // Takes the instance down; once, on the way out of `run`. Not on the
  // instance's network threads: it waits for the viewer's "bye" to go out.
  void shutdown();

  // Writes the settings to the settings file; nothing in an ephemeral
  // instance. Saves never overlap, and each writes the settings as they are
  // when it gets its turn, so the file ends with the newest settings.
  void saveConfig();

 private:
  std::mutex saveMu_;  // serialises saveConfig
  // The window's hooks (setWindowHooks).
  std::function<void()> windowEntryUsed_;
  std::function<void(const std::string&)> renewWindowEntry_;
  std::stop_source stop_;
  std::once_flag shutdownOnce_;
  std::atomic<std::size_t> tasks_{0};
  PageState page_;
  FrameMailbox frames_;
  HostSide host_{*this};
  ViewerSide viewer_{*this};
  InAppRelay inAppRelay_;
  // The threads, declared last so they stop first: a task that ends while
  // the instance is torn down still finds every part above.
  asio::thread_pool io_{2};
  // Declared after io_ so it stops first: a blocking job that finishes while
  // the instance is torn down still finds the network threads' executor.
  asio::thread_pool blocking_{2};

  friend std::shared_ptr<App> newApp(bool primary);
};

// Builds a primary instance (settings loaded, repaired and saved back at
// once) or an ephemeral one (temporary ID, password and host key, no relay,
// nothing saved). Never fails.
std::shared_ptr<App> newApp(bool primary);

}  // namespace morvek::app
