/*
 * Turns the relay's counters into a console line and a metrics page, and serves that page over a
 * small HTTP listener. start() opens the listener and spawns serve(), which hands each accepted
 * socket to its own answer() coroutine. That one checks the caller, reads a request, has
 * statusFor() pick the status and writes a reply(); the page is built only for a 200. The
 * coroutines share ownership of Impl, so releasing the MetricsServer does not stop the accept
 * loop: close() does.
 */
#include "relay/metrics.hpp"

#include <cstdio>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace morvek::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The loops below cast each int under this count back to the enum and also index the counter
// arrays with it, so the enum's values must run from 0 without gaps.
constexpr int kRefusals = static_cast<int>(Refusal::count_);
constexpr int kRegRefusals = static_cast<int>(RegRefusal::count_);

// A caller has this long to send its request's header, which may take this
// many bytes; a request that breaks either is closed unanswered.
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr std::uint32_t kHeaderBytes = 8 * 1024;

using RequestParser = http::request_parser<http::empty_body>;

// The answer to a request read into `parser` with the result `ec`: 200 for
// GET /metrics (any query), 404 for a GET of any other path, 405 for any
// other method. A request the parser refuses before its header ends is no GET
// either (405). A body is never read: the parser takes none (body_limit 0), so
// a request that declares one is answered from its header at once. Nothing
// for a request cut short, too long or too slow.
std::optional<http::status> statusFor(const error_code& ec, const RequestParser& parser) {
  // An error that arises once the header is complete falls through to the method and path checks
  // below, so it does not change the answer.
  if (ec) {
    // Errors of another category come from the socket or the timer, not from parsing. Three errors
    // of the HTTP category also mean that no whole header arrived, so they are listed by name;
    // what remains is a request the parser found malformed.
    const bool unread = ec.category() != http::make_error_code(http::error::header_limit).category() ||
                        ec == http::error::header_limit || ec == http::error::end_of_stream ||
                        ec == http::error::partial_message;
    if (unread) return std::nullopt;
    if (!parser.is_header_done()) return http::status::method_not_allowed;
  }
  const auto& req = parser.get();
  if (req.method() != http::verb::get) return http::status::method_not_allowed;
  const std::string_view target = req.target();
  // Without a '?', find() gives npos and substr() keeps the whole target. "/metrics?x=1" is cut to
  // "/metrics" and matches, while "/metrics/" does not.
  if (target.substr(0, target.find('?')) != "/metrics") return http::status::not_found;
  return http::status::ok;
}

// Every answer is plain text in the exposition format's content type, and the
// last one on its connection.
http::response<http::string_body> reply(http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.body() = std::move(body);
  // Sets the Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  res.keep_alive(false);
  return res;
}

// Units of 1024 * 1024 bytes with one decimal: 1572864 gives "1.5".
std::string mbText(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

std::string statusLine(const StatsWindow& w) {
  const RelayStats& s = w.now;
  std::string line = "status: host online " + std::to_string(s.hosts) + ", menunggu " +
                     std::to_string(s.waiting) + ", dikontrol " + std::to_string(s.viewing) +
                     "; semenit terakhir: frame " + std::to_string(w.frames()) + " (" +
                     mbText(static_cast<double>(w.bytes())) + " MB), ditolak";
  for (int i = 0; i < kRefusals; ++i) {
    // The first reason follows the label after a space, the later ones after a comma.
    line += std::string(i ? ", " : " ") + refusalName(static_cast<Refusal>(i)) + " " +
            std::to_string(w.refused(static_cast<Refusal>(i)));
  }
  line += ", diputus karena tebakan " + std::to_string(w.guardDrops());
  line += "; reg ditolak";
  for (int i = 0; i < kRegRefusals; ++i) {
    line += std::string(i ? ", " : " ") + regRefusalName(static_cast<RegRefusal>(i)) + " " +
            std::to_string(w.regRefused(static_cast<RegRefusal>(i)));
  }
  line += "; ID dicadangkan " + std::to_string(s.reservedIDs);
  line += "; memori pesan " + mbText(static_cast<double>(s.memoryUsed)) + "/" +
          mbText(static_cast<double>(s.memoryLimit)) + " MB";
  return line;
}

// Totals and current gauges come from `s`, and `w` supplies just the two last-minute series, so
// `s` may be newer than the window's own `now`.
std::string metricsText(const RelayStats& s, const StatsWindow& w) {
  std::string out;
  // Writes the HELP and TYPE lines, which the format allows once per metric name. A metric with
  // labels therefore calls this once and then value() for each reason.
  auto metric = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  // The series text goes out unescaped, so a reason's name must hold no quote, backslash or
  // newline.
  auto value = [&](const std::string& series, std::uint64_t v) {
    out += series + " " + std::to_string(v) + "\n";
  };
  // A metric of one series, named as the metric.
  auto one = [&](const char* name, const char* type, const char* help, std::uint64_t v) {
    metric(name, type, help);
    value(name, v);
  };
  one("morvek_relay_hosts", "gauge", "Registered hosts.", s.hosts);
  one("morvek_relay_viewers_waiting", "gauge", "Viewers waiting for their host's answer.", s.waiting);
  one("morvek_relay_viewers_viewing", "gauge", "Viewers being served frames.", s.viewing);
  one("morvek_relay_frames_forwarded_total", "counter", "Frames written to viewers.", s.framesForwarded);
  one("morvek_relay_forwarded_bytes_total", "counter", "Frame bytes written to viewers.",
      s.bytesForwarded);
  // Gauges, not counters, since a quiet minute makes them fall.
  one("morvek_relay_frames_last_minute", "gauge", "Frames written to viewers in the last status minute.",
      w.frames());
  one("morvek_relay_forwarded_bytes_last_minute", "gauge",
      "Frame bytes written to viewers in the last status minute.", w.bytes());
  metric("morvek_relay_refused_total", "counter", "First messages refused, by reason.");
  // Reasons with a count of zero are written too, so each series is there from the first scrape.
  for (int i = 0; i < kRefusals; ++i) {
    value(std::string("morvek_relay_refused_total{reason=\"") + refusalName(static_cast<Refusal>(i)) + "\"}",
          s.refused[i]);
  }
  one("morvek_relay_guard_drops_total", "counter",
      "Connections turned away by the password-guessing defence.", s.guardDrops);
  metric("morvek_relay_reg_refused_total", "counter",
         "Host registrations refused, by reason (host_cap: the address has its share of hosts).");
  for (int i = 0; i < kRegRefusals; ++i) {
    value(std::string("morvek_relay_reg_refused_total{reason=\"") + regRefusalName(static_cast<RegRefusal>(i)) +
              "\"}",
          s.regRefused[i]);
  }
  one("morvek_relay_reserved_ids", "gauge", "IDs reserved for the hosts that left them.", s.reservedIDs);
  one("morvek_relay_reservations_refused_total", "counter",
      "ID reservations not made: the table full, or the leaving host's address's or network's share.",
      s.reservationsRefused);
  one("morvek_relay_message_memory_bytes", "gauge", "Payload bytes held, being read or queued.", s.memoryUsed);
  one("morvek_relay_message_memory_limit_bytes", "gauge", "The payload memory budget.", s.memoryLimit);
  one("morvek_relay_reads_waiting", "gauge", "Reads held back until payload memory is free.", s.readsWaiting);
  return out;
}

// Holds what the coroutines need, apart from the MetricsServer, so that it can live for as long as
// one of them runs.
struct MetricsServer::Impl : std::enable_shared_from_this<MetricsServer::Impl> {
  Impl(tcp::acceptor acceptor, Options o, std::function<std::string()> f)
      : ln(std::move(acceptor)), options(std::move(o)), figures(std::move(f)) {}

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await ln.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // close() makes the pending accept fail with the listener no longer open, which ends the
        // loop. With the listener still open, an error costs that one accept and the loop goes on.
        if (!ln.is_open()) co_return;
        continue;
      }
      // Spawned rather than awaited, so a caller slow to send its request does not hold up the
      // next accept.
      asio::co_spawn(ln.get_executor(), answer(std::move(sock)), asio::detached);
    }
  }

  // One request per connection; the answer closes it. A caller that is not
  // loopback is answered before anything of its request is read.
  asio::awaitable<void> answer(tcp::socket s) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(s));
    error_code ec;
    // remote_endpoint() fails if the caller has already gone. `ec` is then set, and a caller whose
    // address is unknown is treated like one that is not loopback.
    const auto caller =
        options.callerOf ? options.callerOf(stream.socket()) : stream.socket().remote_endpoint(ec).address();
    http::response<http::string_body> res;
    if (ec || !isLoopback(caller)) {
      res = reply(http::status::forbidden, "forbidden\n");
    } else {
      beast::flat_buffer buffer;
      RequestParser parser;
      parser.header_limit(kHeaderBytes);
      parser.body_limit(0);
      // One deadline for the whole read: it is fixed here, so sending the header a few bytes at a
      // time does not extend it.
      stream.expires_after(kRequestTime);
      auto [rec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // The deadline is meant for the request; without this the write below would run under
      // whatever is left of it.
      stream.expires_never();
      const auto status = statusFor(rec, parser);
      // Leaving destroys the stream, which closes the socket with nothing written.
      if (!status) co_return;
      switch (*status) {
        case http::status::ok: res = reply(*status, figures()); break;
        case http::status::not_found: res = reply(*status, "not found\n"); break;
        // Takes the 405, the one other status that statusFor() returns.
        default: res = reply(*status, "only GET\n"); break;
      }
    }
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    // Tells the caller that the answer has ended. The results of the write, the shutdown and the
    // close are ignored, as the connection is finished either way.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }

  tcp::acceptor ln;
  Options options;
  std::function<std::string()> figures;
};

// Returns null with the reason in `err` when the listener cannot be opened; on success `err` is
// left untouched.
std::shared_ptr<MetricsServer> MetricsServer::start(asio::any_io_executor ex, Options o,
                                                    std::function<std::string()> figures, std::string& err) {
  proto::ListenError failed;
  auto acceptor = proto::openListener(ex, o.at, failed);
  if (!acceptor) {
    err = failed.text();
    return nullptr;
  }
  // `o.at` has been used by now, so the options can be moved away.
  auto impl = std::make_shared<Impl>(std::move(*acceptor), std::move(o), std::move(figures));
  error_code ec;
  auto server = std::make_shared<MetricsServer>();
  // Read back from the socket, because a requested port of 0 is replaced by the one the system
  // picked.
  server->port_ = impl->ln.local_endpoint(ec).port();
  server->impl_ = impl;
  asio::co_spawn(ex, impl->serve(), asio::detached);
  return server;
}

// Posts the close and returns, so the listener may stay open a moment longer. The lambda's copy of
// `impl_` keeps the listener alive if the MetricsServer is released first. Answers already under
// way are not cut off.
void MetricsServer::close() {
  if (!impl_) return;
  asio::post(impl_->ln.get_executor(), [impl = impl_] {
    error_code ignored;
    impl->ln.close(ignored);
  });
}

}  // namespace morvek::relay
