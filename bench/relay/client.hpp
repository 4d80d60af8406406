// The benchmark's client side: its event loop, failure and latency records,
// and the protocol steps every scenario uses.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_common.hpp"

namespace morvek::bench {

// This tool's event loop: a few threads running one io_context. Stopping it
// destroys every coroutine still suspended on it, and the sockets they own.
class Client {
 public:
  explicit Client(unsigned threads) : guard_(ioc.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Client() { shutdown(); }
  void shutdown() {
    guard_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  asio::io_context ioc;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Problems seen by client coroutines: counted, the first few kept.
struct Failures {
  std::atomic<long> count{0};
  std::mutex m;
  std::vector<std::string> first;

  void add(std::string what) {
    count.fetch_add(1);
    std::lock_guard g(m);
    if (first.size() < 3) first.push_back(std::move(what));
  }
  void print(const char* indent) {
    if (count == 0) return;
    std::printf("%s%ld client errors, first: ", indent, count.load());
    std::lock_guard g(m);
    for (std::size_t i = 0; i < first.size(); ++i) std::printf("%s%s", i ? "; " : "", first[i].c_str());
    std::printf("\n");
  }
};

// Ends a detached client task; escaped exceptions count as failures.
extern Failures* g_failures;

void taskDone(std::exception_ptr e);

asio::ip::address_v4 sourceAddress(unsigned idx);

// Opens `s`, binds it to a 127.0.1.x source address and connects to the relay.
asio::awaitable<error_code> dial(tcp::socket& s, unsigned short port, unsigned idx);

// The same from the source address `from` (a loopback address).
asio::awaitable<error_code> dialFrom(tcp::socket& s, unsigned short port, asio::ip::address_v4 from);

asio::awaitable<error_code> sendWire(tcp::socket& s, const proto::wire& w);

proto::wire record(std::string t, std::string id = {}, std::string name = {});

// Reads one message and checks that it is the control record `t`. On a
// mismatch returns what came instead.
asio::awaitable<std::string> expect(tcp::socket& s, std::string_view t);

std::string hostID(int base, int i);

// Registers a host on `s`. Empty on success.
asio::awaitable<std::string> registerHost(tcp::socket& s, unsigned short port, unsigned idx,
                                          const std::string& id);

// Registers a host, connects a viewer to it and has the host allow it.
asio::awaitable<std::string> openPair(tcp::socket& host, tcp::socket& view, unsigned short port,
                                      unsigned idx, std::string id);

// Latency samples in microseconds, from any thread.
struct Samples {
  std::mutex m;
  std::vector<double> us;
  void add(Clock::duration d) {
    const double v = std::chrono::duration<double, std::micro>(d).count();
    std::lock_guard g(m);
    us.push_back(v);
  }
  struct Summary {
    std::size_t n = 0;
    double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
  };
  Summary summary() {
    std::lock_guard g(m);
    Summary s;
    s.n = us.size();
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    auto rank = [&](double q) {
      auto i = static_cast<std::size_t>(q * static_cast<double>(us.size()));
      return us[std::min(i, us.size() - 1)];
    };
    s.p50 = rank(0.50);
    s.p90 = rank(0.90);
    s.p99 = rank(0.99);
    s.p999 = rank(0.999);
    s.max = us.back();
    return s;
  }
};

void sleepFor(double seconds);

double secondsSince(Clock::time_point t);

const char* verdict(bool met);

}  // namespace morvek::bench
