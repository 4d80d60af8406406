#include "app/dial.hpp"

#include <cstdlib>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "app/relay_host.hpp"
#include "app/text.hpp"

namespace morvek::app {

namespace asio = boost::asio;
using proto::error_code;
using tcp = asio::ip::tcp;

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

namespace {

// An address taken apart: the host (without brackets) and the port, if the
// address names one (it may be empty: "host:").
struct addrParts {
  std::string_view host;
  std::optional<std::string_view> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; an unbracketed text with more
// than one colon is all host. Nothing for a bracket that is not closed or is
// followed by anything but ":port".
std::optional<addrParts> splitAddr(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    addrParts out{addr.substr(1, close - 1), std::nullopt};
    const std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) return out;
    if (rest.front() != ':') return std::nullopt;
    out.port = rest.substr(1);
    return out;
  }
  const auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return addrParts{addr, std::nullopt};
  }
  return addrParts{addr.substr(0, colon), addr.substr(colon + 1)};
}

}  // namespace

bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  const auto parts = splitAddr(addr);
  if (!parts || !parts->port || parts->port->empty()) return false;
  host.assign(parts->host);
  port.assign(*parts->port);
  return true;
}

std::string relayAddrFor(std::string_view setting) {
  setting = trimSpace(setting);
  if (setting.empty()) setting = builtinRelayHost();
  std::string host, port;
  if (splitHostPort(setting, host, port)) return std::string(setting);
  // A bracketed address without a port.
  if (setting.size() >= 2 && setting.front() == '[' && setting.back() == ']') {
    setting = setting.substr(1, setting.size() - 2);
  }
  return joinHostPort(setting, kRelayPort);
}

std::string defaultDialAddr() { return dialAddrFor({}); }

std::string dialAddrFor(std::string_view setting) { return chooseDialAddr(std::getenv("MORVEK_RELAY"), setting); }

std::string chooseDialAddr(const char* env, std::string_view setting) {
  if (env && !trimSpace(env).empty()) return relayAddrFor(env);
  return relayAddrFor(setting);
}

std::optional<std::string> relaySettingError(std::string_view setting) {
  static constexpr std::string_view kNoHost =
      "Isi alamat relay, misalnya relay.contoh.id atau 192.168.1.20:8756.";
  static constexpr std::string_view kBadPort = "Port relay harus antara 1 dan 65535.";
  setting = trimSpace(setting);
  if (setting.empty()) return std::nullopt;
  for (unsigned char c : setting) {
    if (c <= ' ' || c == 0x7f) return std::string("Alamat relay tidak boleh berisi spasi.");
  }
  // Not a URL, a path or a user name: a host, and a port at most.
  if (setting.find_first_of("/\\@") != std::string_view::npos) return std::string(kNoHost);
  const auto parts = splitAddr(setting);
  if (!parts) return std::string(kNoHost);
  const std::string_view host = parts->host;
  const std::string_view port = parts->port.value_or(std::string_view());
  if (parts->port && port.empty()) return std::string(kBadPort);
  if (host.empty() || host.size() > 253 || host.find_first_of("[]") != std::string_view::npos) {
    return std::string(kNoHost);
  }
  if (!port.empty()) {
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return std::string(kBadPort);
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::string(kBadPort);
  }
  return std::nullopt;
}

namespace {

using DialResult = std::pair<error_code, std::shared_ptr<proto::Conn>>;

// The dial proper. Runs on `strand`, which the race between the attempt and
// the timer needs: the branches of `||` and the coroutine awaiting them must
// not run on two threads at once.
asio::awaitable<DialResult> dialOnStrand(asio::strand<asio::any_io_executor> strand,
                                         std::string host, std::string port,
                                         std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  using Result = DialResult;
  tcp::resolver resolver(strand);
  tcp::socket socket(strand);
  asio::steady_timer timer(strand);
  timer.expires_after(limit);

  error_code ec;
  auto attempt = [&]() -> asio::awaitable<void> {
    auto [rec, endpoints] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      ec = rec;
      co_return;
    }
    auto [cec, ep] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    ec = cec;
  };
  auto attemptTask = attempt;  // named: see the README's note on GCC 12 and closures
  auto raced = co_await (attemptTask() ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) ec = asio::error::timed_out;
  if (ec) {
    error_code ignored;
    socket.close(ignored);
    co_return Result{ec, nullptr};
  }
  proto::setupTCP(socket);
  co_return Result{error_code{}, std::make_shared<proto::Conn>(strand, std::move(socket))};
}

}  // namespace

asio::awaitable<std::pair<error_code, std::shared_ptr<proto::Conn>>> dialConn(
    asio::any_io_executor ex, std::string addr, std::chrono::steady_clock::duration limit) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) {
    co_return DialResult{asio::error::make_error_code(asio::error::invalid_argument), nullptr};
  }
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(
      strand, dialOnStrand(strand, std::move(host), std::move(port), limit), asio::use_awaitable);
}

}  // namespace morvek::app
