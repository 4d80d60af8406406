// The command endpoints over real loopback connections: body limits and
// decoding, every /api/input case against a viewer connection to a test
// peer, and requests dropped by the client or by the server's close leaving
// nothing behind.
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/test_picture.hpp"
#include "proto/framing.hpp"
#include "proto/wire.hpp"

namespace morvek::test {
namespace {

using test::blockPicture;

// A viewer connection of the instance whose other end is a test peer: what
// the instance forwards to its partner arrives at `peer`.
class viewerLink {
 public:
  explicit viewerLink(app::App& a) : app_(a), acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    peer = std::make_unique<Peer>(acceptor_.local_endpoint());
    auto strand = asio::make_strand(a.executor());
    tcp::socket s(strand);
    acceptor_.accept(s);
    conn = std::make_shared<proto::Conn>(strand, std::move(s));
  }
  // The connection lives on the instance's threads: viewing ends before the
  // instance is taken down.
  ~viewerLink() {
    app_.viewer().endAndWait();
    conn->close();
  }

  std::unique_ptr<Peer> peer;
  std::shared_ptr<proto::Conn> conn;

 private:
  app::App& app_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// A 16x16 JPEG's markers and frame header: a picture the viewer passes on.
std::vector<std::uint8_t> smallJPEG() {
  std::vector<std::uint8_t> p = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00};
  p.resize(64, 0x11);
  p.push_back(0xFF);
  p.push_back(0xD9);
  return p;
}

// Viewing the partner at the other end of `link`, as if the relay had
// approved it; its keep-alive stays quiet for the length of a test. The
// partner plays a host that does not encrypt: it passes over the viewer's
// offer and sends a picture, after which the viewer's input goes in clear.
// With `answered` false it has not sent anything yet.
void startViewing(app::App& a, viewerLink& link, bool answered = true) {
  a.viewTimes.ping = std::chrono::hours(1);
  const auto err =
      asio::co_spawn(a.executor(), a.viewer().adopt(link.conn, "987654321", "Mitra"), asio::use_future).get();
  ASSERT_FALSE(err) << *err;
  const auto offer = link.peer->read();
  ASSERT_TRUE(offer);
  EXPECT_NE(text(*offer).find(R"("a":"e2e-offer")"), std::string::npos) << text(*offer);
  if (!answered) return;
  ASSERT_FALSE(link.peer->send(proto::kKindFrame, smallJPEG()));
  ASSERT_TRUE(eventually([&] { return a.snapshot().ViewEnc == "plain"; }));
}

TEST(Input, EveryCase) {
  uiFixture f;
  viewerLink link(*f.app);
  startViewing(*f.app, link);

  struct row {
    std::string body;
    unsigned status;
    std::string answer;     // the body of a 400 answer
    std::string forwarded;  // the JSON the partner receives, or empty
  };
  const std::string invalid = "{\"msg\":\"Input tidak valid\"}\n";
  const std::string unknown = "{\"msg\":\"Input tidak dikenal\"}\n";
  const row rows[] = {
      {R"({"a":"move","x":0.5,"y":0.25})", 204, "", R"({"t":"input","a":"move","x":0.5,"y":0.25})"},
      {R"({"a":"move","x":1.5,"y":0.5})", 204, "", ""},
      {R"({"a":"move","x":0.5,"y":-0.001})", 204, "", ""},
      {R"({"a":"move","x":1,"y":0})", 204, "", R"({"t":"input","a":"move","x":1})"},
      {R"({"a":"down","b":"right","x":0,"y":1})", 204, "", R"({"t":"input","a":"down","y":1,"b":"right"})"},
      {R"({"a":"up","b":"thumb","x":0.5,"y":0.5})", 204, "", R"({"t":"input","a":"up","x":0.5,"y":0.5,"b":"thumb"})"},
      {R"({"a":"up","x":2})", 204, "", ""},
      {R"({"a":"key","vk":0,"down":true})", 204, "", ""},
      {R"({"a":"key","vk":255,"down":true})", 204, "", ""},
      {R"({"a":"key","vk":-3})", 204, "", ""},
      {R"({"a":"key","vk":254,"down":true,"ext":true})", 204, "", R"({"t":"input","a":"key","vk":254,"down":true,"ext":true})"},
      {R"({"a":"key","vk":1,"x":7})", 204, "", R"({"t":"input","a":"key","x":7,"vk":1})"},
      {R"({"a":"key","vk":65.5})", 400, invalid, ""},
      {R"({"a":"key","vk":"65"})", 400, invalid, ""},
      {R"({"a":"wheel","d":5000})", 204, "", R"({"t":"input","a":"wheel","d":1200})"},
      {R"({"a":"wheel","d":-5000,"x":9})", 204, "", R"({"t":"input","a":"wheel","x":9,"d":-1200})"},
      {R"({"a":"wheel","d":120})", 204, "", R"({"t":"input","a":"wheel","d":120})"},
      {R"({"a":"Move","x":0.5,"y":0.5})", 400, unknown, ""},
      {R"({"x":0.5,"y":0.5})", 400, unknown, ""},
      {R"({"a":""})", 400, unknown, ""},
      {R"(null)", 400, unknown, ""},
      {R"({"t":"bye","a":"move","x":0.5,"y":0.5})", 204, "", R"({"t":"input","a":"move","x":0.5,"y":0.5})"},
      {R"({"A":"wheel","D":1})", 204, "", R"({"t":"input","a":"wheel","d":1})"},
      {R"({"a":"wheel","d":1} trailing {{{ junk)", 204, "", R"({"t":"input","a":"wheel","d":1})"},
      {R"({"a":"wheel","d":1e3})", 400, invalid, ""},
      {R"({"a":"move","x":"0.5","y":0.5})", 400, invalid, ""},
      {R"({"a":"move","x":0.5,"y":0.5)", 400, invalid, ""},
      {R"([1,2])", 400, invalid, ""},
      {R"("move")", 400, invalid, ""},
      {"", 400, invalid, ""},
      {"   ", 400, invalid, ""},
      {R"({"a":"move","down":1})", 400, invalid, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    const auto a = f.call("POST", "/api/input", r.body);
    EXPECT_EQ(a.status, r.status);
    if (r.status == 204) {
      EXPECT_EQ(a.body, "");
      EXPECT_FALSE(a.has("Content-Type"));
    } else {
      EXPECT_EQ(a.body, r.answer);
      EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    }
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    if (!r.forwarded.empty()) {
      const auto m = link.peer->read();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->kind, proto::kKindJSON);
      EXPECT_EQ(text(*m), r.forwarded);
    }
  }
  // Nothing else was forwarded: the next message is the next forwarded one.
  f.call("POST", "/api/input", R"({"a":"key","vk":13})");
  const auto m = link.peer->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(text(*m), R"({"t":"input","a":"key","vk":13})");
}

TEST(Input, NothingIsForwardedWhileNotViewing) {
  uiFixture f;
  viewerLink ended(*f.app);
  EXPECT_EQ(f.call("POST", "/api/input", R"({"a":"wheel","d":1})").status, 204u);
  // Viewing that has ended sends nothing more on its connection: after the
  // "bye", the partner's side sees the connection close.
  startViewing(*f.app, ended);
  f.app->viewer().endAndWait();
  EXPECT_EQ(f.call("POST", "/api/input", R"({"a":"wheel","d":2})").status, 204u);
  const auto bye = ended.peer->read();
  ASSERT_TRUE(bye);
  EXPECT_EQ(text(*bye), R"({"t":"bye"})");
  EXPECT_FALSE(ended.peer->read());

  // Before the partner has answered the offer there is no picture to act
  // on, and input is not sent.
  viewerLink link(*f.app);
  startViewing(*f.app, link, false);
  EXPECT_EQ(f.call("POST", "/api/input", R"({"a":"wheel","d":4})").status, 204u);
  EXPECT_FALSE(link.peer->read(200ms));
  ASSERT_FALSE(link.peer->send(proto::kKindFrame, smallJPEG()));
  ASSERT_TRUE(eventually([&] { return f.app->snapshot().ViewEnc == "plain"; }));
  EXPECT_EQ(f.call("POST", "/api/input", R"({"a":"wheel","d":3})").status, 204u);
  const auto m = link.peer->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(text(*m), R"({"t":"input","a":"wheel","d":3})");
}

// POST /api/relay: the answer the page shows for each kind of body, and
// what is stored. (A second window: nothing is saved to disk.)
TEST(Relay, AnswersAndWhatIsStored) {
  uiFixture f;
  f.app->page().change([](app::pageFields& p) { p.ephemeral = true; });
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
    std::string stored;
  };
  const std::string ok = "{\"ok\":true}\n";
  const std::vector<Case> cases{
      {R"({"relay":" relay.lan:9000 "})", 200, ok, "relay.lan:9000"},
      {R"({"relay":"relay lan"})", 400, "{\"msg\":\"Alamat relay tidak boleh berisi spasi.\"}\n",
       "relay.lan:9000"},
      {R"({"relay":"relay.lan:65536"})", 400, "{\"msg\":\"Port relay harus antara 1 dan 65535.\"}\n",
       "relay.lan:9000"},
      {R"({"relay":":9000"})", 400,
       "{\"msg\":\"Isi alamat relay, misalnya relay.contoh.id atau 192.168.1.20:8756.\"}\n",
       "relay.lan:9000"},
      {R"({"relay":9000})", 400, "{\"msg\":\"Data tidak valid\"}\n", "relay.lan:9000"},
      {"", 400, "{\"msg\":\"Data tidak valid\"}\n", "relay.lan:9000"},
      {R"({"relay":"[::1]:9001"})", 200, ok, "[::1]:9001"},
      {R"({})", 200, ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto a = f.call("POST", "/api/relay", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(f.app->snapshot().Relay, c.stored);
  }
}

const std::string kNotUTF8 = "{\"msg\":\"Password harus berupa teks UTF-8 yang sah.\"}\n";

// A password that is not valid UTF-8 text (bytes that decode to nothing, or
// an escape of half a surrogate pair) would be stored as U+FFFD: it is
// refused and the password in force stays. Text that only looks odd is
// stored as sent. (A second window: nothing is saved to disk.)
TEST(Password, TextThatIsNotUTF8IsRefusedAndNothingChanges) {
  uiFixture f;
  f.app->page().change([](app::pageFields& p) { p.ephemeral = true; });
  struct Case {
    const char* what;
    std::string body;
    unsigned status;
    std::string stored;  // the password in force afterwards
  };
  const std::vector<Case> cases{
      {"a byte that starts nothing", "{\"password\":\"abc\xff" "def\"}", 400, "secret"},
      {"a lead byte without its continuation", "{\"password\":\"ab\xc3(cdef\"}", 400, "secret"},
      {"a surrogate encoded as UTF-8", "{\"password\":\"ab\xed\xa0\x80" "cdef\"}", 400, "secret"},
      {"an overlong encoding", "{\"password\":\"ab\xc0\xaf" "cdef\"}", 400, "secret"},
      {"a lone high surrogate escape", R"({"password":"abc\ud800def"})", 400, "secret"},
      {"a lone low surrogate escape", R"({"Password":"abcdef\udc00"})", 400, "secret"},
      {"a reversed pair", R"({"password":"ab\ude00\ud83dcd"})", 400, "secret"},
      {"a pair is one character", R"({"password":"ab\ud83d\ude00cd"})", 200, "ab\xf0\x9f\x98\x80" "cd"},
      {"accented letters", "{\"password\":\"r\xc3\xa9sum\xc3\xa9\"}", 200, "r\xc3\xa9sum\xc3\xa9"},
      {"U+FFFD typed as such", R"({"password":"ab\ufffdcd"})", 200, "ab\xef\xbf\xbd" "cd"},
      {"plain text", R"({"password":"sandi baru"})", 200, "sandi baru"},
  };
  std::string inForce = "secret";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = f.call("POST", "/api/password", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) EXPECT_EQ(a.body, kNotUTF8);
    EXPECT_EQ(f.app->snapshot().Password, c.status == 400 ? inForce : c.stored);
    inForce = f.app->snapshot().Password;
  }
  // Asking for a generated password does not use the text sent with it.
  const auto g = f.call("POST", "/api/password", "{\"password\":\"\xff\xff\xff\xff\",\"generate\":true}");
  EXPECT_EQ(g.status, 200u) << g.body;
  EXPECT_NE(f.app->snapshot().Password, inForce);
}

// The viewer's connect refuses such a password before it dials anything.
TEST(Connect, PasswordThatIsNotUTF8IsRefusedBeforeAnyTraffic) {
  uiFixture f;
  asio::io_context io;
  tcp::acceptor relay(io, {asio::ip::address_v4::loopback(), 0});
  relay.non_blocking(true);
  const std::string addr = "127.0.0.1:" + std::to_string(relay.local_endpoint().port());
  f.app->page().change([&](app::pageFields& p) { p.cfg.Relay = addr; });
  f.app->viewTimes.firstAnswer = 300ms;
  for (const std::string body : {std::string("{\"id\":\"987654321\",\"password\":\"abc\xff" "def\"}"),
                                 std::string(R"({"id":"987654321","password":"abc\udfffdef"})")}) {
    SCOPED_TRACE(body);
    const auto a = f.call("POST", "/api/connect", body);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, kNotUTF8);
    tcp::socket s(io);
    boost::system::error_code ec;
    relay.accept(s, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the viewer dialled the relay";
  }
}

TEST(Bodies, LimitOf65536Bytes) {
  uiFixture f;
  viewerLink link(*f.app);
  startViewing(*f.app, link);
  const std::string head = R"({"a":"wheel","d":7})";
  struct row {
    std::string body;
    unsigned status;
  };
  // A value that ends within the limit counts, whatever follows it; one that
  // runs past the limit does not decode.
  const std::string pad(70000, ' ');
  const row rows[] = {
      {head + pad, 204},
      {std::string(65536 - head.size(), ' ') + head, 204},
      {std::string(65537 - head.size(), ' ') + head, 400},
      {R"({"a":"wheel","d":7,"x":")" + std::string(70000, 'x') + "\"}", 400},
      {R"({"a":"wheel","d":7,"pad":")" + std::string(65000, 'x') + "\"}", 204},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body.size());
    const auto a = f.call("POST", "/api/input", r.body);
    EXPECT_EQ(a.status, r.status);
  }
  for (const std::string path : {"/api/connect", "/api/password", "/api/server"}) {
    SCOPED_TRACE(path);
    const auto a = f.call("POST", path, R"({"id":")" + std::string(70000, '1') + "\"}");
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, "{\"msg\":\"Data tidak valid\"}\n");
    for (const std::string bad : {"", "{", "[]", "{\"port\":1.5}", "{\"generate\":\"yes\"}",
                                  "{\"id\":5}", "{\"runServer\":1}", "{\"host\":[]}"}) {
      if (bad.find("port") != std::string::npos && path != "/api/server") continue;
      if (bad.find("generate") != std::string::npos && path != "/api/password") continue;
      if (bad.find("runServer") != std::string::npos && path != "/api/server") continue;
      if (bad.find("\"id\"") != std::string::npos && path != "/api/connect") continue;
      if (bad.find("host") != std::string::npos && path != "/api/server") continue;
      SCOPED_TRACE(bad);
      const auto b = f.call("POST", path, bad);
      EXPECT_EQ(b.status, 400u);
      EXPECT_EQ(b.body, "{\"msg\":\"Data tidak valid\"}\n");
    }
  }
}

// A body that stops coming, or a client that leaves half-way, costs nothing
// once the client is gone.
TEST(Bodies, TruncatedAndSlowBodiesLeaveNothingBehind) {
  uiFixture f;
  for (const std::string path : {"/api/input", "/api/connect", "/api/password", "/api/server"}) {
    httpClient c(f.port());
    c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) +
           "\r\nCookie: " + f.cookie() +
           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
    ASSERT_TRUE(f.waitConnections(1));
    c.close();
    EXPECT_TRUE(f.waitConnections(0)) << path;
  }
  // Chunked bodies are read like any other.
  httpClient c(f.port());
  const auto a = c.call("POST /api/input HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port()) +
                        "\r\nCookie: " + f.cookie() +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n8\r\n\"wheel\"}\r\n0\r\n\r\n");
  EXPECT_EQ(a.status, 204u);
}

TEST(Frame, DroppedRequestLeavesNoTask) {
  uiFixture f;
  for (const std::string target : {"/frame", "/frame?after=5", "/frame?after=123456789012345678901234"}) {
    httpClient c(f.port());
    c.send(requestText("GET", target, f.port(), f.cookie()));
    ASSERT_TRUE(f.waitConnections(1));
    // Still waiting: no answer.
    EXPECT_EQ(c.readSome(200ms), "");
    c.close();
    EXPECT_TRUE(f.waitConnections(0)) << target;
  }
}

// A page that asks with part=1 and holds a recent frame gets only the changed
// blocks, cut from the newest frame; any other request the whole frame.
TEST(Frame, PiecesForAPageThatHoldsARecentFrame) {
  uiFixture f;
  const auto ground = blockPicture(640, 360, {});
  const auto changed = blockPicture(640, 360, {{320, 160, 16, 16}});
  f.app->frames().publish(ground);   // 1
  f.app->frames().publish(changed);  // 2
  const auto get = [&](const std::string& target) {
    httpClient c(f.port());
    return c.call(requestText("GET", target, f.port(), f.cookie()));
  };

  const auto pieces = get("/frame?after=1&part=1");
  ASSERT_EQ(pieces.status, 200u);
  EXPECT_EQ(pieces.header("Content-Type"), "application/x-morvek-pieces");
  EXPECT_EQ(pieces.header("X-Seq"), "2");
  // One piece: its crop one block wider on every side than the changed
  // block, the part to draw half a block wider, and the piece a JPEG of
  // its own that is the whole body.
  const std::string list = pieces.header("X-Pieces");
  EXPECT_EQ(list, "304,144,48,48,312,152,32,32," + std::to_string(pieces.body.size())) << list;
  ASSERT_GE(pieces.body.size(), 4u);
  EXPECT_EQ(pieces.body.substr(0, 2), "\xFF\xD8");
  EXPECT_LT(pieces.body.size(), changed.size() / 2);

  // Whole frames: no part=1, a page that holds nothing, a frame too old.
  for (const std::string target : {"/frame?after=1", "/frame?after=0&part=1", "/frame?part=1"}) {
    const auto whole = get(target);
    EXPECT_EQ(whole.status, 200u) << target;
    EXPECT_EQ(whole.header("Content-Type"), "image/jpeg") << target;
    EXPECT_EQ(whole.header("X-Seq"), "2") << target;
    EXPECT_EQ(whole.body, std::string(changed.begin(), changed.end())) << target;
  }
  for (int i = 0; i < 10; ++i) f.app->frames().publish(changed);
  const auto old = get("/frame?after=1&part=1");
  EXPECT_EQ(old.header("Content-Type"), "image/jpeg");

  // Nothing changed since the frame the page holds: no pieces, the number.
  const auto same = get("/frame?after=11&part=1");
  EXPECT_EQ(same.status, 200u);
  EXPECT_EQ(same.header("Content-Type"), "application/x-morvek-pieces");
  EXPECT_EQ(same.header("X-Seq"), "12");
  EXPECT_TRUE(same.has("X-Pieces"));
  EXPECT_EQ(same.header("X-Pieces"), "");
  EXPECT_EQ(same.body, "");
}

TEST(Events, DroppedStreamLeavesNoTaskOrQueue) {
  uiFixture f;
  httpClient c(f.port());
  c.send(requestText("GET", "/events", f.port(), f.cookie()));
  EXPECT_EQ(c.readHeader().status, 200u);
  ASSERT_TRUE(f.waitStreams(1));
  c.close();
  EXPECT_TRUE(f.waitStreams(0));
  EXPECT_TRUE(f.waitConnections(0));
}

TEST(Server, CloseDropsEveryOpenRequest) {
  uiFixture f;
  std::vector<std::unique_ptr<httpClient>> clients;
  for (const std::string target : {"/events", "/frame", "/events", "/frame?after=9"}) {
    clients.push_back(std::make_unique<httpClient>(f.port()));
    clients.back()->send(requestText("GET", target, f.port(), f.cookie()));
  }
  // An idle connection and one half-way through its header.
  clients.push_back(std::make_unique<httpClient>(f.port()));
  clients.push_back(std::make_unique<httpClient>(f.port()));
  clients.back()->send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(f.waitStreams(2));
  ASSERT_TRUE(f.waitConnections(6));
  f.srv->close();
  EXPECT_EQ(f.srv->openConnections(), 0u);
  EXPECT_EQ(f.app->page().streams(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->closedWithin(10s));
  // No new connection is served.
  httpClient late(f.port());
  if (late.connected()) {
    EXPECT_EQ(late.call(requestText("GET", "/", f.port())).status, 0u);
  }
}

}  // namespace
}  // namespace morvek::test
