#include "relay/metrics.hpp"

#include "proto/framing.hpp"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace morvek::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int kRefusals = static_cast<int>(Refusal::count_);
constexpr int kRegRefusals = static_cast<int>(RegRefusal::count_);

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

std::string metricsText(const RelayStats& s, const StatsWindow& w) {
  std::string out;
  auto metric = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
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
  one("morvek_relay_frames_last_minute", "gauge", "Frames written to viewers in the last status minute.",
      w.frames());
  one("morvek_relay_forwarded_bytes_last_minute", "gauge",
      "Frame bytes written to viewers in the last status minute.", w.bytes());
  metric("morvek_relay_refused_total", "counter", "First messages refused, by reason.");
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
  one("morvek_relay_reserved_ids", "gauge", "IDs reserved for the passwords of hosts that left them.",
      s.reservedIDs);
  one("morvek_relay_reservations_dropped_total", "counter",
      "ID reservations dropped for room, or not made for the leaving host's address's share.",
      s.reservationsDropped);
  one("morvek_relay_message_memory_bytes", "gauge", "Payload bytes held, being read or queued.", s.memoryUsed);
  one("morvek_relay_message_memory_limit_bytes", "gauge", "The payload memory budget.", s.memoryLimit);
  one("morvek_relay_reads_waiting", "gauge", "Reads held back until payload memory is free.", s.readsWaiting);
  return out;
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

struct MetricsServer::Impl : std::enable_shared_from_this<MetricsServer::Impl> {
  Impl(asio::any_io_executor ex, Options o, std::function<std::string()> f)
      : ln(ex), options(std::move(o)), figures(std::move(f)) {}

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await ln.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!ln.is_open()) co_return;
        continue;
      }
      asio::co_spawn(ln.get_executor(), answer(std::move(sock)), asio::detached);
    }
  }

  // One request per connection; the answer closes it.
  asio::awaitable<void> answer(tcp::socket s) {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    error_code ec;
    const auto caller = options.callerOf ? options.callerOf(s) : s.remote_endpoint(ec).address();
    std::string status, body;
    if (ec || !isLoopback(caller)) {
      status = "403 Forbidden";
      body = "forbidden\n";
    } else {
      asio::streambuf buf(8 * 1024);
      asio::steady_timer limit(s.get_executor(), std::chrono::seconds(5));
      auto got = co_await (asio::async_read_until(s, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() != 0 || std::get<0>(std::get<0>(got))) co_return;
      std::string request(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      const std::string line = request.substr(0, request.find("\r\n"));
      if (line.rfind("GET ", 0) != 0) {
        status = "405 Method Not Allowed";
        body = "only GET\n";
      } else if (const std::string target = line.substr(4, line.find(' ', 4) - 4);
                 target.substr(0, target.find('?')) != "/metrics") {
        status = "404 Not Found";
        body = "not found\n";
      } else {
        status = "200 OK";
        body = figures();
      }
    }
    const std::string head = "HTTP/1.1 " + status +
                             "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    co_await asio::async_write(s, bufs, asio::as_tuple(asio::use_awaitable));
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
  }

  tcp::acceptor ln;
  Options options;
  std::function<std::string()> figures;
};

std::shared_ptr<MetricsServer> MetricsServer::start(asio::any_io_executor ex, Options o,
                                                    std::function<std::string()> figures, std::string& err) {
  auto impl = std::make_shared<Impl>(ex, std::move(o), std::move(figures));
  error_code ec;
  const auto at = impl->options.at;
  impl->ln.open(at.protocol(), ec);
  if (!ec && proto::kListenerReusesAddress) impl->ln.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->ln.bind(at, ec);
  if (!ec) impl->ln.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    err = "listen tcp " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " + ec.message();
    return nullptr;
  }
  auto server = std::make_shared<MetricsServer>();
  server->port_ = impl->ln.local_endpoint(ec).port();
  server->impl_ = impl;
  asio::co_spawn(ex, impl->serve(), asio::detached);
  return server;
}

void MetricsServer::close() {
  if (!impl_) return;
  asio::post(impl_->ln.get_executor(), [impl = impl_] {
    error_code ignored;
    impl->ln.close(ignored);
  });
}

}  // namespace morvek::relay
