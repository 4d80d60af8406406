// Viewing a partner: the connection to the relay as a viewer, its reader and
// keep-alive tasks, and the end of viewing.
//
// A viewer connection's handshake, reader and keep-alive all run on the
// connection's strand; the partner's frames are decoded off it, by the
// frame mailbox on the blocking threads. The kept connection is one
// `session`; its stop token ends its keep-alive, and a reader that outlives
// its session (the user ended viewing first) retires without acting.
#include <atomic>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "app/dial.hpp"
#include "app/frame_check.hpp"
#include "app/tasks.hpp"
#include "app/text.hpp"
#include "platform/log.hpp"
#include "proto/messages.hpp"
#include "proto/rules.hpp"
#include "proto/wire.hpp"

namespace morvek::app {

namespace {

using asio::use_awaitable;

// The user's texts, in the order connect tests them.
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
const std::string kBadHostKey = "Kunci enkripsi dari komputer lawan tidak sah. Sesi diputus.";

const std::string& byeText() {
  static const std::string text = proto::mustJSON(proto::records::bye());
  return text;
}

// Says "bye" on a connection that is being given up; the result does not
// matter.
asio::awaitable<void> sayBye(const std::shared_ptr<proto::Conn>& conn) {
  co_await conn->send(proto::kKindJSON, proto::bytes(byeText()));
}

// A partner's frame that is not a JPEG we accept: counted, and logged at the
// first and then every hundredth; frames too large to show on their own
// count of this process's, with the size they declared.
void refusedFrame(std::atomic<std::uint64_t>& count, const frameCheck& check) {
  if (check.verdict == FrameVerdict::tooLarge) {
    count.fetch_add(1);
    static std::atomic<std::uint64_t> tooLarge{0};
    if (const auto n = platform::sparseCount(tooLarge)) {
      const std::string size = std::to_string(check.width) + "x" + std::to_string(check.height);
      platform::logLine({"frame ditolak:", "ukuran", size, "melebihi layar mana pun,", std::to_string(n), "kali"});
    }
    return;
  }
  if (const auto n = platform::sparseCount(count)) {
    platform::logLine({"frame ditolak:", "bukan gambar JPEG yang sah,", std::to_string(n), "kali"});
  }
}

}  // namespace

// The kept connection and the stop token of its keep-alive, derived from the
// instance's root.
struct ViewerSide::session {
  session(std::shared_ptr<proto::Conn> c, std::stop_token root, std::string hostID)
      : conn(std::move(c)), stop(std::move(root)), seal(std::move(hostID)) {}
  // Queues one kind-1 record on the connection.
  proto::Conn::Ticket post(std::string_view record) { return conn->post(proto::kKindJSON, proto::bytes(record)); }

  std::shared_ptr<proto::Conn> conn;
  childStop stop;
  ViewerSeal seal;  // this viewing's encryption
};

bool ViewerSide::isCurrent(const std::shared_ptr<session>& s) const {
  Lock g(mu_);
  return current_ == s;
}

asio::awaitable<Error> ViewerSide::adopt(std::shared_ptr<proto::Conn> conn, std::string id,
                                         std::string partnerName) {
  auto s = std::make_shared<session>(conn, app_.rootCtx, id);
  bool taken = false;
  {
    Lock g(mu_);
    taken = current_ != nullptr;
    if (!taken) current_ = s;
  }
  if (taken) {
    // An overlapping request got its answer second: the relay has made this
    // connection a viewer, so it is told goodbye rather than just dropped.
    co_await sayBye(conn);
    conn->close();
    co_return kStillViewing;
  }
  app_.frames().clear();
  app_.page().update([&](pageFields& f) {
    f.viewing = true;
    f.viewID = id;
    f.viewName = partnerName;
    f.viewEnc.clear();
    f.viewCode.clear();
  });
  // The offer of encryption goes first; a host that knows nothing of it
  // ignores an input record of an action it does not know.
  s->post(s->seal.offer());
  app_.spawn(conn->executor(), read(s));
  app_.spawn(conn->executor(), keepAlive(conn, app_.viewTimes.ping, s->stop.token()));
  co_return std::nullopt;
}

// The handshake on a freshly dialled connection, on its strand: "conn", then
// the answers until a final one. Every failure closes the connection.
asio::awaitable<Error> ViewerSide::handshake(std::shared_ptr<proto::Conn> conn, std::string id,
                                             std::string password) {
  // The request's cancellation ends a read or write with its error code;
  // every way out below closes the connection.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<proto::Record> answer;
  const std::string text = proto::mustJSON(proto::records::conn(id, password, app_.name()));
  // Written directly: no other writer exists yet, and the protocol sets no
  // deadline on this write.
  if (co_await proto::writeMsg(conn->socket(), proto::kKindJSON, proto::bytes(text))) {
    conn->close();
    co_return kConnLost;
  }
  // The first answer's deadline runs from here; only "wait" renews it.
  conn->setDeadline(app_.viewTimes.firstAnswer);
  proto::Message m;
  for (;;) {
    if (co_await conn->read(m)) break;
    if (m.kind != proto::kKindJSON) continue;
    auto r = proto::decodeMessage(m.payload);
    if (!r) continue;
    if (r->type == proto::MsgType::wait) {
      conn->setDeadline(app_.viewTimes.afterWait);
      continue;
    }
    conn->clearDeadline();
    answer = std::move(r);
    break;
  }
  if (!answer) {
    conn->close();
    co_return kNoAnswer;
  }
  if (answer->type == proto::MsgType::err) {
    conn->close();
    co_return answer->w.Msg.empty() ? kRefused : answer->w.Msg;
  }
  if (answer->type != proto::MsgType::ok) {
    conn->close();
    co_return kUnknownAnswer;
  }
  // The partner's name as the relay passed it on, cleaned again: shown on the
  // page, it must not carry layout characters. A name that shows nothing is
  // none, and the page names the partner by its ID.
  const std::string partner = proto::displayName(answer->w.Name, "");
  co_return co_await adopt(std::move(conn), id, partner);
}

asio::awaitable<Error> ViewerSide::connect(std::string id, std::string password) {
  id = proto::normalizeID(id);
  password = std::string(trimSpace(password));
  if (!proto::validID(id)) co_return kBadID;
  if (!proto::validPw(password)) co_return kBadPassword;
  if (id == app_.page().read([](const pageFields& f) { return f.cfg.ID; })) co_return kOwnID;
  {
    Lock g(mu_);
    if (current_) co_return kStillViewing;
  }
  auto attempt = [](ViewerSide& v, std::string id, std::string password) -> asio::awaitable<Error> {
    App& app = v.app_;
    auto [ec, conn] = co_await dialConn(app.executor(), app.dialAddr(), app.viewTimes.dial);
    if (ec || !conn) co_return kNoServer;
    co_return co_await asio::co_spawn(conn->executor(), v.handshake(conn, id, password), use_awaitable);
  };
  // Cancelled by the caller, the dial or the handshake ends with its error
  // code and the attempt fails like any other.
  co_return co_await quietly(attempt(*this, std::move(id), std::move(password)));
}

asio::awaitable<void> ViewerSide::read(std::shared_ptr<session> s) {
  const auto& conn = s->conn;
  proto::Message m;
  for (;;) {
    if (co_await conn->read(m)) break;
    if (m.kind == proto::kKindFrame) {
      auto step = s->seal.receive(m.payload, [&s](std::string key) { s->post(key); });
      if (step.failed) {
        if (isCurrent(s)) co_await end(kBadHostKey);
        break;
      }
      if (step.changed) publishSeal(s);
      if (step.refused) {  // logged by the seal
        framesRefused_.fetch_add(1);
        continue;
      }
      // Only a JPEG of ours reaches the page, judged by its markers. The
      // mailbox copies the bytes (this buffer is reused for the next
      // message) and decodes the frame on the blocking threads, so that
      // this reader goes on reading however costly the frame; a newer frame
      // takes the place of one still waiting there.
      std::span<const std::uint8_t> picture;
      if (step.opened) picture = *step.opened;
      else if (step.plainFrame) picture = m.payload;
      else continue;
      if (const frameCheck check = checkFrame(picture); check.verdict == FrameVerdict::ok) {
        app_.frames().offer(picture, app_.blockingExecutor());
      } else {
        refusedFrame(framesRefused_, check);
      }
      continue;
    }
    if (m.kind != proto::kKindJSON) continue;
    const auto r = proto::decodeMessage(m.payload);
    if (r && r->type == proto::MsgType::bye) break;
  }
  // The frames that came before the end are published first (at most the
  // one being decoded and the one waiting).
  co_await app_.frames().settled();
  // When the user has ended viewing already, this session is no longer the
  // kept one and nothing more happens: no second toast.
  if (isCurrent(s)) co_await end(kSessionEnded);
  // No way out leaves the connection open or its keep-alive running.
  conn->close();
  s->stop.cancel();
}

asio::awaitable<void> ViewerSide::end(std::string msg) {
  std::shared_ptr<session> s;
  {
    Lock g(mu_);
    s = std::exchange(current_, nullptr);
  }
  if (!s) co_return;  // idle: nothing is sent, published or shown
  s->stop.cancel();
  app_.frames().clear();
  app_.page().update([](pageFields& f) {
    f.viewing = false;
    f.viewID.clear();
    f.viewName.clear();
    f.viewEnc.clear();
    f.viewCode.clear();
  });
  co_await quietly(sayBye(s->conn));
  s->conn->close();
  app_.page().toast(msg);
}

void ViewerSide::endAndWait() {
  asio::co_spawn(app_.executor(), end(std::string()), asio::use_future).get();
}

asio::awaitable<void> ViewerSide::sendToPartner(std::string record) {
  std::shared_ptr<session> s;
  {
    Lock g(mu_);
    s = current_;
  }
  if (!s) co_return;
  proto::Conn::Ticket sent;
  if (s->seal.send(record, [&](std::string text) { sent = s->post(text); })) co_await s->conn->result(sent);
}

void ViewerSide::publishSeal(const std::shared_ptr<session>& s) {
  const bool sealed = s->seal.mode() == ViewerSeal::Mode::sealed;
  const std::string code = s->seal.code();
  // Not for a viewing that has ended already. One that ends right after
  // this test may leave the fields set; the page shows them only while
  // viewing, and the next viewing starts with them blank.
  if (!isCurrent(s)) return;
  app_.page().update([&](pageFields& f) {
    f.viewEnc = sealed ? kEncE2E : kEncPlain;
    f.viewCode = code;
  });
}

bool ViewerSide::active() const {
  Lock g(mu_);
  return current_ != nullptr;
}

void ViewerSide::drop() {
  Lock g(mu_);
  current_.reset();
}

}  // namespace morvek::app
