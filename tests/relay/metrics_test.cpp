// The operator's figures after a scripted session: the status line, the
// Prometheus text, and the loopback-only endpoint that serves it.
#include <chrono>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "relay/metrics.hpp"
#include "relay_fixture.hpp"

namespace morvek::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using MetricsLifecycle = RelayTest;

// One HTTP exchange over loopback; the whole answer, head and body.
std::string httpGet(unsigned short port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  // The error_code overload keeps a refused connection from throwing. The caller gets a "connect:
  // ..." string instead, which differs from every real answer and also from the empty one.
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  asio::write(s, asio::buffer(request), ec);
  std::string answer;
  // The dynamic buffer has no size limit, so this read ends only on an error, normally end of file
  // once the server closes. For that reason ec is not checked here, and a connection closed
  // without an answer yields "".
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(MetricsLifecycle, FiguresOfAScriptedSession) {
  // Taken before any peer connects, so the window built below spans the whole session.
  const RelayStats start = relay_->stats();
  auto pair = connectedPair();
  for (std::uint32_t n = 0; n < 3; ++n) {
    // Three payloads of 1000 bytes make the 3000 expected below, so the byte figure leaves out
    // message headers.
    ASSERT_FALSE(pair.host->send(proto::kKindFrame, numberedFrame(n, 1000)));
    // Reading each frame before sending the next means all three have gone through the relay by
    // the time its figures are taken.
    ASSERT_TRUE(pair.viewer->read());
  }
  auto lone = peer();
  ASSERT_TRUE(test::registerHost(*lone, freshID(), "rahasia"));
  // One refusal of each kind: a known ID with a wrong password, then an unknown ID with a valid
  // one. The first host already has a viewer, yet the refusal must count as "password" and leave
  // "busy" at 0. The first element spells out std::pair so that the list's type can be deduced.
  for (const auto& [id, pw] : {std::pair{pair.id, std::string("salah-pw")}, {freshID(), pair.pw}}) {
    auto v = peer();
    ASSERT_FALSE(v->sendWire(conn(id, pw)));
    EXPECT_EQ(v->readWire().T, "err");
  }
  auto other = peer();
  ASSERT_TRUE(test::registerHost(*other, freshID(), "rahasia"));

  StatsWindow w{relay_->stats(), start};
  // The pair's host, lone and other make three. Their peers are held until the test ends, so all
  // are still online here.
  EXPECT_EQ(w.now.hosts, 3u);
  EXPECT_EQ(w.now.viewing, 1u);
  EXPECT_EQ(w.now.waiting, 0u);
  EXPECT_EQ(w.frames(), 3u);
  EXPECT_EQ(w.bytes(), 3000u);
  EXPECT_EQ(w.refused(Refusal::password), 1u);
  EXPECT_EQ(w.refused(Refusal::offline), 1u);
  EXPECT_EQ(w.refused(Refusal::busy), 0u);

  const std::string line = statusLine(w);
  // 3000 bytes are 0.003 MB, which one decimal shows as 0.0.
  for (const char* part : {"status: host online 3, menunggu 0, dikontrol 1", "frame 3 (0.0 MB)", "password 1",
                           "offline 1", "busy 0", "diputus karena tebakan 0"}) {
    EXPECT_TRUE(has(line, part)) << part << " in " << line;
  }
  EXPECT_EQ(line.find('\n'), std::string::npos);

  const std::string text = metricsText(w.now, w);
  // The leading newline ties a part to the start of a line and the trailing one ends the value, so
  // "3" cannot match 30 or 3000.
  for (const char* part : {"# TYPE morvek_relay_hosts gauge\nmorvek_relay_hosts 3\n",
                           "\nmorvek_relay_viewers_viewing 1\n", "\nmorvek_relay_frames_forwarded_total 3\n",
                           "\nmorvek_relay_forwarded_bytes_total 3000\n",
                           "\nmorvek_relay_refused_total{reason=\"password\"} 1\n",
                           "\nmorvek_relay_refused_total{reason=\"offline\"} 1\n",
                           "\nmorvek_relay_guard_drops_total 0\n"}) {
    EXPECT_TRUE(has(text, part)) << part << " in\n" << text;
  }
}

// Runs a metrics server on a context with its own thread, so that the tests can call it with the
// blocking httpGet.
class MetricsEndpoint : public ::testing::Test {
 protected:
  void start(MetricsServer::Options o = {}) {
    std::string err;
    server_ = MetricsServer::start(io_.get_executor(), std::move(o), [] { return std::string("figures 1\n"); }, err);
    ASSERT_TRUE(server_) << err;
    // Started only after the server exists. When the start fails, thread_ stays unjoinable and
    // TearDown skips the join.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (server_) server_->close();
    // run() cannot return while the guard holds work, so the guard has to go before the join or
    // the join would never end.
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // Declared first and so destroyed last, after the guard and the server that use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<MetricsServer> server_;
  std::thread thread_;
};

TEST_F(MetricsEndpoint, AnswersGetMetricsOnly) {
  start();
  // The query string is not part of the path match, but a longer path such as /metricsx is another
  // resource. A 1.0 request also gets a 1.1 status line.
  const struct {
    std::string request, status;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = httpGet(server_->port(), c.request);
    // rfind with position 0 can match only at the very start, so 0 means "begins with".
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << " -> " << answer;
    if (c.status.find("200") != std::string::npos) {
      EXPECT_TRUE(has(answer, "Content-Type: text/plain; version=0.0.4")) << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\nfigures 1\n")) << answer;
    }
  }
}

TEST_F(MetricsEndpoint, RefusesCallersThatAreNotLoopback) {
  MetricsServer::Options o;
  // The connection still comes over loopback; only the address the server is told changes, so the
  // refusal must rest on callerOf.
  o.callerOf = [](const asio::ip::tcp::socket&) { return asio::ip::make_address("192.0.2.7"); };
  start(o);
  const std::string answer = httpGet(server_->port(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
  EXPECT_FALSE(has(answer, "figures"));
}

// Compares whole answers byte for byte. As httpGet returns only at the end of the connection, each
// case also shows that the server closes it.
TEST_F(MetricsEndpoint, AnswersInFullAndCloses) {
  start();
  const std::string kHead = "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n";
  const std::string kOnlyGet = "HTTP/1.1 405 Method Not Allowed\r\n" + kHead +
                               "Content-Length: 9\r\nConnection: close\r\n\r\nonly GET\n";
  // Method names are case-sensitive, so "get" is refused like HEAD, and a line with no method at
  // all gets the same 405. The lengths count the final newline: "figures 1\n" is 10 and "only
  // GET\n" is 9.
  const struct {
    std::string request, answer;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kHead + "Content-Length: 10\r\nConnection: close\r\n\r\nfigures 1\n"},
      {"GET /metrics/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + kHead + "Content-Length: 10\r\nConnection: close\r\n\r\nnot found\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", kOnlyGet},
      {"get /metrics HTTP/1.1\r\n\r\n", kOnlyGet},
      // A declared body is never waited for: the header decides.
      {"POST /metrics HTTP/1.1\r\nContent-Length: 100\r\n\r\n", kOnlyGet},
      {"NONSENSE\r\n\r\n", kOnlyGet},
  };
  for (const auto& c : cases) EXPECT_EQ(httpGet(server_->port(), c.request), c.answer) << c.request;
}

TEST_F(MetricsEndpoint, ClosesUnreadableRequestsUnanswered) {
  start();
  const std::string oversize = "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_EQ(httpGet(server_->port(), oversize), "");
  // A header that never ends is given five seconds.
  const auto begun = std::chrono::steady_clock::now();
  // The blank line is missing and the client keeps its side open, so only the server's time limit
  // can end this exchange.
  EXPECT_EQ(httpGet(server_->port(), "GET /metrics HTTP/1.1\r\nHost: a\r\n"), "");
  const auto waited = std::chrono::steady_clock::now() - begun;
  // The lower bound sits just under the five seconds and rules out an immediate close; the upper
  // one leaves room for a slow machine.
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 15s);
}

TEST_F(MetricsEndpoint, ATakenPortIsReportedWithItsAddress) {
  start();
  MetricsServer::Options o;
  // Only the port is changed, so the expected message also pins the default address, 127.0.0.1.
  o.at.port(server_->port());
  std::string err;
  EXPECT_FALSE(MetricsServer::start(io_.get_executor(), o, [] { return std::string(); }, err));
  // The system's own wording is looked up because it differs between platforms.
  const boost::system::error_code inUse = asio::error::address_in_use;
  EXPECT_EQ(err, "listen tcp 127.0.0.1:" + std::to_string(server_->port()) + ": " + inUse.message());
}

TEST(Metrics, LoopbackAddresses) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},  {"127.255.1.2", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
               {"10.0.0.1", false},  {"0.0.0.0", false},    {"::ffff:8.8.8.8", false}, {"fe80::1", false},
               {"128.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(isLoopback(asio::ip::make_address(c.address)), c.loopback) << c.address;
}

}  // namespace
}  // namespace morvek::relay
