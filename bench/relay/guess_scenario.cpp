// Password guessing: one client trying passwords for one host as fast as it
// can, and rightful viewers of another host admitted meanwhile.
#include "scenarios.hpp"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client.hpp"
#include "relay_process.hpp"

namespace morvek::bench {

namespace {

constexpr const char* kTooMany = "Terlalu banyak percobaan. Coba lagi nanti.";
// The relay's defaults: free wrong passwords per ID, then one per this long.
constexpr int kFreeGuesses = 5;
constexpr double kRefillSeconds = 120;

// One "conn"; the answer's type, or the err's text.
asio::awaitable<std::string> ask(unsigned short port, unsigned idx, std::string id, std::string pw) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (const auto ec = co_await dial(s, port, idx)) co_return "connect: " + ec.message();
  proto::wire w = record("conn", id, "bench viewer");
  w.Pw = pw;
  if (const auto ec = co_await sendWire(s, w)) co_return "conn: " + ec.message();
  proto::Message m;
  if (const auto ec = co_await proto::readMsg(s, m)) co_return "read: " + ec.message();
  const auto r = proto::decodeWire(m.payload);
  if (!r) co_return "undecodable";
  co_return r->T == "err" ? r->Msg : r->T;
}

// Keeps a registered host answering nothing, draining what it is sent.
asio::awaitable<void> drain(tcp::socket s) {
  proto::Message m;
  while (!co_await proto::readMsg(s, m)) {
  }
}

// Rightful admissions: "conn" with the right password until "wait".
Samples::Summary admissions(Client& client, unsigned short port, const std::string& id, int n, long& bad) {
  Samples lat;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    const std::string got =
        asio::co_spawn(client.ioc, ask(port, 200 + static_cast<unsigned>(i), id, kPassword), asio::use_future).get();
    if (got == "wait") lat.add(Clock::now() - t0);
    else ++bad;
    sleepFor(0.02);
  }
  return lat.summary();
}

}  // namespace

void guessScenario(const Options& o) {
  std::printf("\n== Password guessing: one client against one host for %.0f s ==\n", o.guessSeconds);
  std::fflush(stdout);
  RelayProcess relay;
  std::string err;
  const unsigned short port = o.port ? o.port : freePort();
  if (!relay.startOrSay(o.exe, port)) return;
  Failures failures;
  g_failures = &failures;
  {
    Client client(o.clientThreads);
    const std::string target = "500000001", other = "500000002";
    for (const auto& id : {target, other}) {
      tcp::socket h(client.ioc);
      err = asio::co_spawn(client.ioc, registerHost(h, port, 1, id), asio::use_future).get();
      if (!err.empty()) {
        std::printf("  could not register %s: %s\n", id.c_str(), err.c_str());
        return;
      }
      asio::co_spawn(client.ioc, drain(std::move(h)), taskDone);
    }
    long bad = 0;
    const auto before = admissions(client, port, other, 50, bad);

    std::atomic<bool> stop{false};
    std::atomic<long> compared{0}, refused{0}, otherAnswers{0}, attempts{0};
    std::thread attacker([&] {
      for (long guess = 0; !stop; ++guess) {
        char pw[8];
        std::snprintf(pw, sizeof pw, "%06ld", guess % 1'000'000);
        const std::string got =
            asio::co_spawn(client.ioc, ask(port, 2, target, pw), asio::use_future).get();
        ++attempts;
        if (got == "Password salah") ++compared;
        else if (got == kTooMany) ++refused;
        else ++otherAnswers;
      }
    });
    const auto t0 = Clock::now();
    const auto during = admissions(client, port, other, 50, bad);
    while (secondsSince(t0) < o.guessSeconds) sleepFor(0.05);
    stop = true;
    attacker.join();
    const double secs = secondsSince(t0);
    const std::string rightful =
        asio::co_spawn(client.ioc, ask(port, 3, target, kPassword), asio::use_future).get();
    client.shutdown();

    const double rate = attempts / secs;
    const double undefendedDays = 500'000.0 / rate / 86'400;
    const double defendedDays = (500'000.0 - kFreeGuesses) * kRefillSeconds / 86'400;
    std::printf("  attempts                 : %ld in %.1f s (%.0f/s): %ld compared, %ld refused before "
                "comparing, %ld other answers\n",
                attempts.load(), secs, rate, compared.load(), refused.load(), otherAnswers.load());
    std::printf("  campaign on one ID       : %d free guesses, then one per %.0f s: half of 10^6 passwords "
                "takes %.0f days (%.1f years; target more than a year: %s); at %.0f attempts/s without the "
                "defence it would take %.1f minutes\n",
                kFreeGuesses, kRefillSeconds, defendedDays, defendedDays / 365, verdict(defendedDays > 365),
                rate, undefendedDays * 24 * 60);
    std::printf("  rightful admissions      : before p50 %.3f ms p99 %.3f ms; during the campaign (other ID) "
                "p50 %.3f ms p99 %.3f ms; %ld not admitted\n",
                before.p50 / 1000, before.p99 / 1000, during.p50 / 1000, during.p99 / 1000, bad);
    std::printf("  the attacked ID's owner  : right password after the campaign: \"%s\" (the trade-off: "
                "wait up to %.0f s)\n",
                rightful.c_str(), kRefillSeconds);
    failures.print("  ");
  }
  g_failures = nullptr;
  relay.stop();
  std::fflush(stdout);
}

}  // namespace morvek::bench
