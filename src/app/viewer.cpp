// Viewing a partner: the connection to the relay as a viewer, its reader and
// keep-alive tasks, and the end of viewing.
//
// A viewer connection's handshake, reader and keep-alive all run on the
// connection's strand. Tasks that outlive their connection retire by
// themselves: each compares `viewConn` with its own connection under `mu`
// before it acts.
#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "app/dial.hpp"
#include "app/frame_check.hpp"
#include "app/text.hpp"
#include "platform/log.hpp"
#include "proto/rules.hpp"
#include "proto/wire.hpp"

namespace morvek::app {

namespace {

using asio::as_tuple;
using asio::use_awaitable;
using clock = std::chrono::steady_clock;

// The user's texts, in the order viewerConnect tests them.
const std::string kBadID = "ID harus 9 angka";
const std::string kBadPassword = "Password minimal 4 karakter";
const std::string kOwnID =
    "Tidak bisa mengontrol komputer ini sendiri. Buka Morvek Remote di komputer lain.";
const std::string kStillViewing = "Masih terhubung. Putuskan dulu.";
const std::string kNoServer =
    "Tidak bisa terhubung ke server. Cek alamat server dan pastikan komputer server menyala.";
const std::string kConnLost = "Koneksi ke server terputus";
const std::string kNoAnswer = "Client tidak menjawab atau koneksi terputus";
const std::string kRefused = "Gagal menyambungkan";
const std::string kUnknownAnswer = "Jawaban server tidak dikenal";
const std::string kSessionEnded = "Sesi remote berakhir";

const std::string& pingText() {
  static const std::string text = proto::mustJSON(proto::msgOf("ping"));
  return text;
}

const std::string& byeText() {
  static const std::string text = proto::mustJSON(proto::msgOf("bye"));
  return text;
}

// What the reader and the keep-alive of one connection share. Touched on the
// connection's strand only.
struct viewerLink {
  explicit viewerLink(proto::Conn::executor_type ex) : tick(std::move(ex)) {}
  asio::steady_timer tick;  // the keep-alive's ticker; cancelled to wake it
  bool ended = false;       // the reader has finished
};

// Counts a task in App::viewerTasks from its spawning until its frame is
// gone, whether it ran to the end or was destroyed unstarted.
class taskToken {
 public:
  explicit taskToken(std::atomic<int>& n) : n_(&n) { n_->fetch_add(1); }
  taskToken(taskToken&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  taskToken(const taskToken&) = delete;
  taskToken& operator=(const taskToken&) = delete;
  taskToken& operator=(taskToken&&) = delete;
  ~taskToken() {
    if (n_) n_->fetch_sub(1);
  }

 private:
  std::atomic<int>* n_;
};

bool isCurrent(App& app, const std::shared_ptr<proto::Conn>& conn) {
  std::lock_guard g(app.mu);
  return app.viewConn == conn;
}

// Says "bye" on a connection that is being given up; the result does not
// matter.
asio::awaitable<void> sayBye(const std::shared_ptr<proto::Conn>& conn) {
  try {
    co_await conn->send(proto::kKindJSON, proto::bytes(byeText()));
  } catch (const std::exception&) {
  }
}

// The reader task: viewerRead, then the keep-alive is woken so it retires at
// once. A connection that is not the stored one any more is closed here, so
// no way out leaves it open.
asio::awaitable<void> readerTask(App& app, std::shared_ptr<proto::Conn> conn,
                                 std::shared_ptr<viewerLink> link, taskToken) {
  co_await app.viewerRead(conn);
  conn->close();
  link->ended = true;
  link->tick.cancel();
}

// The keep-alive task: a "ping" every viewTimes.ping through the sender
// captured at approval, until the connection is no longer the stored one,
// the reader has finished, a ping fails (which closes the connection) or the
// instance shuts down.
asio::awaitable<void> keepAliveTask(App& app, std::shared_ptr<proto::Conn> conn, proto::Sender send,
                                    std::shared_ptr<viewerLink> link, taskToken) {
  // Root cancellation wakes the ticker at once (on the strand, where the
  // timer lives).
  auto wake = [link] {
    asio::post(link->tick.get_executor(), [link] { link->tick.cancel(); });
  };
  std::stop_callback onStop(app.rootCtx, wake);
  const auto period = app.viewTimes.ping;
  auto next = clock::now() + period;
  try {
    for (;;) {
      if (!isCurrent(app, conn)) break;
      if (link->ended || app.rootCtx.stop_requested()) break;
      link->tick.expires_at(next);
      auto [ec] = co_await link->tick.async_wait(as_tuple(use_awaitable));
      if (link->ended || app.rootCtx.stop_requested()) break;
      if (ec) continue;  // woken without a reason: look again
      // Ticks missed while a ping was stuck are dropped, not made up for.
      const auto now = clock::now();
      while (next <= now) next += period;
      if (co_await send->send(proto::kKindJSON, proto::bytes(pingText()))) break;
    }
  } catch (const std::exception&) {
  }
}

// A partner's frame that is not a JPEG we accept: counted, and logged at the
// first and then every hundredth.
void refusedFrame(std::atomic<std::uint64_t>& count) {
  const auto n = count.fetch_add(1) + 1;
  if (n == 1 || n % 100 == 0) {
    platform::logLine({"frame ditolak:", "bukan gambar JPEG yang sah,", std::to_string(n), "kali"});
  }
}

// Approval: stores the connection as the one viewer connection and starts
// its tasks, unless another viewing has started meanwhile.
asio::awaitable<Error> approve(App& app, std::shared_ptr<proto::Conn> conn, const std::string& id,
                               const std::string& partnerName) {
  auto link = std::make_shared<viewerLink>(conn->executor());
  proto::Sender send = conn;
  bool taken = false;
  uiState snapshot;
  {
    std::lock_guard g(app.mu);
    taken = app.viewing || app.viewConn;
    if (!taken) {
      app.viewing = true;
      app.viewID = id;
      app.viewName = partnerName;
      app.viewConn = conn;
      app.viewSend = send;
      app.frameJPEG.reset();
      snapshot = app.snapshotLocked();
    }
  }
  if (taken) {
    // An overlapping request got its answer second: the relay has made this
    // connection a viewer, so it is told goodbye rather than just dropped.
    co_await sayBye(conn);
    conn->close();
    co_return kStillViewing;
  }
  app.pushState(snapshot);
  asio::co_spawn(conn->executor(), readerTask(app, conn, link, taskToken(app.viewerTasks)),
                 asio::detached);
  asio::co_spawn(conn->executor(),
                 keepAliveTask(app, conn, std::move(send), link, taskToken(app.viewerTasks)),
                 asio::detached);
  co_return std::nullopt;
}

// The handshake on a freshly dialled connection, on its strand: "conn", then
// the answers until a final one. Every failure closes the connection.
asio::awaitable<Error> handshake(App& app, std::shared_ptr<proto::Conn> conn, std::string id,
                                 std::string password) {
  std::optional<proto::wire> answer;
  try {
    proto::wire req = proto::msgOf("conn");
    req.ID = id;
    req.Pw = password;
    req.Name = app.name;
    const std::string text = proto::mustJSON(req);
    // Written directly: no other writer exists yet, and the protocol sets no
    // deadline on this write.
    if (co_await proto::writeMsg(conn->socket(), proto::kKindJSON, proto::bytes(text))) {
      conn->close();
      co_return kConnLost;
    }
    // The first answer's deadline runs from here; only "wait" renews it.
    conn->setDeadline(app.viewTimes.firstAnswer);
    proto::Message m;
    for (;;) {
      if (co_await conn->read(m)) break;
      if (m.kind != proto::kKindJSON) continue;
      auto w = proto::decodeWire(m.payload);
      if (!w) continue;
      if (w->T == "wait") {
        conn->setDeadline(app.viewTimes.afterWait);
        continue;
      }
      conn->clearDeadline();
      answer = std::move(w);
      break;
    }
  } catch (const std::exception&) {
    // The request was cancelled between two operations.
  }
  if (!answer) {
    conn->close();
    co_return kNoAnswer;
  }
  if (answer->T == "err") {
    conn->close();
    co_return answer->Msg.empty() ? kRefused : answer->Msg;
  }
  if (answer->T != "ok") {
    conn->close();
    co_return kUnknownAnswer;
  }
  // The partner's name as the relay passed it on, cleaned again: shown on the
  // page, it must not carry layout characters.
  const std::string partner = answer->Name.empty() ? std::string() : proto::cleanName(answer->Name);
  co_return co_await approve(app, std::move(conn), id, partner);
}

}  // namespace

asio::awaitable<Error> App::viewerConnect(std::string id, std::string password) {
  id = proto::normalizeID(id);
  password = std::string(trimSpace(password));
  if (!proto::validID(id)) co_return kBadID;
  if (!proto::validPw(password)) co_return kBadPassword;
  bool own = false;
  bool busy = false;
  {
    std::lock_guard g(mu);
    own = id == cfg.ID;
    busy = viewing;
  }
  if (own) co_return kOwnID;
  if (busy) co_return kStillViewing;

  std::shared_ptr<proto::Conn> conn;
  try {
    auto [ec, dialled] = co_await dialConn(executor(), dialAddr(), viewTimes.dial);
    if (ec || !dialled) co_return kNoServer;
    conn = std::move(dialled);
    co_return co_await asio::co_spawn(conn->executor(), handshake(*this, conn, id, password),
                                      use_awaitable);
  } catch (const std::exception&) {
    // The caller was cancelled before the handshake began.
  }
  if (!conn) co_return kNoServer;
  conn->close();
  co_return kNoAnswer;
}

asio::awaitable<void> App::viewerRead(std::shared_ptr<proto::Conn> conn) {
  try {
    proto::Message m;
    for (;;) {
      if (co_await conn->read(m)) break;
      if (m.kind == proto::kKindFrame) {
        // Only a JPEG of ours reaches the page; the mailbox copies the bytes
        // and this buffer is reused for the next message.
        if (acceptableFrame(m.payload)) {
          publishFrame(m.payload);
        } else {
          refusedFrame(framesRefused);
        }
        continue;
      }
      if (m.kind != proto::kKindJSON) continue;
      const auto w = proto::decodeWire(m.payload);
      if (w && w->T == "bye") break;
    }
  } catch (const std::exception&) {
  }
  // When the user has ended viewing already, this connection is no longer the
  // stored one and nothing more happens: no second toast.
  if (isCurrent(*this, conn)) co_await endView(kSessionEnded);
}

asio::awaitable<void> App::endView(std::string msg) {
  std::shared_ptr<proto::Conn> conn;
  proto::Sender send;
  uiState snapshot;
  bool idle = false;
  {
    std::lock_guard g(mu);
    idle = !viewing && !viewConn;
    if (!idle) {
      conn = std::exchange(viewConn, nullptr);
      send = std::exchange(viewSend, nullptr);
      viewing = false;
      viewID.clear();
      viewName.clear();
      frameJPEG.reset();
      snapshot = snapshotLocked();
    }
  }
  if (idle) co_return;  // nothing is sent, pushed or shown
  if (send) co_await sayBye(send);
  if (conn) conn->close();
  pushState(snapshot);
  toast(msg);
}

}  // namespace morvek::app
