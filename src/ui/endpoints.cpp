#include "ui/endpoints.hpp"

#include <algorithm>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/jpeg_changes.hpp"
#include "proto/framing.hpp"
#include "ui/decode.hpp"

namespace morvek::ui {

namespace {

using asio::as_tuple;
using asio::use_awaitable;

// The request's body, read through the limit; nothing when the connection
// failed (there is no one left to answer).
asio::awaitable<std::optional<exchange::body>> readJSONBody(exchange& ex) {
  exchange::body b;
  if (co_await ex.readBody(kBodyLimit, b)) co_return std::nullopt;
  co_return b;
}

// The request's body decoded by `decode` (one of decode.hpp's): nothing when
// the connection failed, or after answering 400 "Data tidak valid" when the
// body does not decode.
template <class Request>
asio::awaitable<std::optional<Request>> readRequest(
    exchange& ex, std::optional<Request> (*decode)(std::string_view, bool)) {
  const auto body = co_await readJSONBody(ex);
  if (!body) co_return std::nullopt;
  auto req = decode(body->text, body->complete);
  if (!req) co_await writeAPIErr(ex, kBadData);
  co_return req;
}

// 200 {"ok":true}, or 400 with the operation's sentence for the user.
asio::awaitable<void> writeOutcome(exchange& ex, const app::Error& err) {
  if (err) {
    co_await writeAPIErr(ex, *err);
  } else {
    co_await writeOK(ex);
  }
}

asio::awaitable<void> writeNoContent(exchange& ex) {
  http::response<http::empty_body> res{http::status::no_content, ex.req().version()};
  co_await ex.send(res);
}

// The pieces that bring frame `after` up to frame `seq`: "X-Pieces" lists
// them in the body's order, "cx,cy,cw,ch,dx,dy,dw,dh,bytes" each, separated
// by ";" (where the piece lies in the frame, the part of it to draw, and the
// length of its JPEG); the body is their JPEGs one after another. No pieces:
// nothing changed, the page only takes the new number.
asio::awaitable<void> writePieces(exchange& ex, std::uint64_t seq,
                                  const std::vector<platform::framePiece>& pieces) {
  http::response<http::string_body> res{http::status::ok, ex.req().version()};
  std::string list;
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.jpeg.size();
  res.body().reserve(total);
  for (const auto& p : pieces) {
    if (!list.empty()) list += ';';
    for (const int v : {p.crop.x, p.crop.y, p.crop.w, p.crop.h, p.draw.x, p.draw.y, p.draw.w, p.draw.h}) {
      list += std::to_string(v);
      list += ',';
    }
    list += std::to_string(p.jpeg.size());
    res.body().append(reinterpret_cast<const char*>(p.jpeg.data()), p.jpeg.size());
  }
  res.set(http::field::content_type, kPiecesType);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Seq", std::to_string(seq));
  res.set("X-Pieces", list);
  res.prepare_payload();
  co_await ex.send(res);
}

}  // namespace

asio::awaitable<void> handleFrame(app::App& app, exchange& ex) {
  const std::uint64_t after = frameAfter(ex.query());
  const bool piecesTaken = queryValue(ex.query(), "part") == std::optional<std::string_view>("1");
  // No time limit of its own: a frame, or the cancellation that comes when
  // the page drops the request or the server closes.
  auto [ec, note] = co_await app.frames().wait(after);
  if (ec) {
    co_await writeText(ex, http::status::request_timeout, "no frame");
    co_return;
  }
  if (!note.jpeg || note.jpeg->size() < 16) {
    co_await writeNoContent(ex);
    co_return;
  }
  // A page that takes pieces and holds a recent frame gets only what changed
  // since, cut from this frame without loss; otherwise the whole frame.
  if (piecesTaken) {
    if (const auto changes = app.frames().changesSince(after, note.seq)) {
      if (const auto pieces = platform::cutPieces(*note.jpeg, *changes)) {
        co_await writePieces(ex, note.seq, *pieces);
        co_return;
      }
    }
  }
  // Sent as stored: the body is the note's shared bytes, which it keeps.
  http::response<http::span_body<const char>> res{http::status::ok, ex.req().version()};
  res.set(http::field::content_type, "image/jpeg");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Seq", std::to_string(note.seq));
  res.body() = {reinterpret_cast<const char*>(note.jpeg->data()), note.jpeg->size()};
  co_await ex.send(res);
}

asio::awaitable<void> handleConnect(app::App& app, exchange& ex) {
  const auto req = co_await readRequest(ex, &decodeConnect);
  if (!req) co_return;
  if (!req->PasswordValid) {
    co_await writeAPIErr(ex, kPasswordNotText);
    co_return;
  }
  // Held for the whole handshake, the partner's answer included.
  if (const app::Error err = co_await app.viewer().connect(req->ID, req->Password)) {
    co_await writeAPIErr(ex, *err);
    co_return;
  }
  boost::json::object answer;
  answer["name"] = app.snapshot().ViewName;
  answer["ok"] = true;
  co_await writeJSON(ex, 200, answer);
}

asio::awaitable<void> handlePassword(app::App& app, exchange& ex) {
  const auto req = co_await readRequest(ex, &decodePassword);
  if (!req) co_return;
  // Stored, a password that is no UTF-8 would be one of U+FFFD in place of
  // what was sent; a generated one does not use the text.
  if (!req->PasswordValid && !req->Generate) {
    co_await writeAPIErr(ex, kPasswordNotText);
    co_return;
  }
  // Saves, tells the relay and publishes the state itself.
  auto [password, err] = app.setPassword(req->Password, req->Generate);
  if (err) {
    co_await writeAPIErr(ex, *err);
    co_return;
  }
  boost::json::object answer;
  answer["ok"] = true;
  answer["password"] = password;
  co_await writeJSON(ex, 200, answer);
}

asio::awaitable<void> handleServer(app::App& app, exchange& ex) {
  const auto req = co_await readRequest(ex, &decodeServer);
  if (!req) co_return;
  co_await writeOutcome(ex, app.updateServer(req->Host, req->Port, req->RunServer));
}

asio::awaitable<void> handleRelay(app::App& app, exchange& ex) {
  const auto req = co_await readRequest(ex, &decodeRelay);
  if (!req) co_return;
  co_await writeOutcome(ex, app.setRelay(req->Relay));
}

asio::awaitable<void> handleInput(app::App& app, exchange& ex) {
  const auto body = co_await readJSONBody(ex);
  if (!body) co_return;
  const auto w = decodeInput(body->text, body->complete);
  if (!w) {
    co_await writeAPIErr(ex, kBadInput);
    co_return;
  }
  const inputCheck check = checkInput(*w);
  if (!check.known) {
    co_await writeAPIErr(ex, kUnknownInput);
    co_return;
  }
  // Sent only while viewing; a failed send is the viewer connection's
  // business, not the page's.
  if (check.forward) co_await app.viewer().sendToPartner(proto::mustJSON(*check.forward));
  co_await writeNoContent(ex);
}

asio::awaitable<void> handlePlain(app::App& app, exchange& ex) {
  if (app.host().choosePlain()) {
    co_await writeOK(ex);
  } else {
    co_await writeAPIErr(ex, kNoPlainChoice);
  }
}

asio::awaitable<void> commandDisconnect(app::App& app) { co_await app.viewer().end(""); }

asio::awaitable<void> commandKick(app::App& app) {
  app.kickViewer();
  co_return;
}

asio::awaitable<void> commandAnswer(app::App& app, bool allow) {
  // Nothing is sent unless a request is shown on a registered connection.
  app.host().answer(allow);
  co_return;
}

}  // namespace morvek::ui
