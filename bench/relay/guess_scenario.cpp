// Password guessing: one client trying passwords for one host as fast as it
// can, through "conn" and then through "reg", and rightful viewers of
// another host admitted meanwhile.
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

// One first message of type `t` ("conn" or "reg"); the answer's type, or
// the err's text.
asio::awaitable<std::string> ask(unsigned short port, unsigned idx, std::string id, std::string pw,
                                 std::string t = "conn") {
  tcp::socket s(co_await asio::this_coro::executor);
  if (const auto ec = co_await dial(s, port, idx)) co_return "connect: " + ec.message();
  proto::wire w = record(std::move(t), id, "bench client");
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

// Guesses through first messages of type `t` at `target` for `limit`
// seconds, while `meanwhile` runs; `wrong` is the answer to a wrong password.
struct Campaign {
  long attempts = 0, compared = 0, refused = 0, other = 0;
  double seconds = 0;

  template <class F>
  Campaign(Client& client, unsigned short port, const std::string& t, const std::string& target,
           const char* wrong, double limit, F&& meanwhile) {
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
      for (long guess = 0; !stop; ++guess) {
        char pw[8];
        std::snprintf(pw, sizeof pw, "%06ld", guess % 1'000'000);
        const std::string got =
            asio::co_spawn(client.ioc, ask(port, 2, target, pw, t), asio::use_future).get();
        ++attempts;
        if (got == wrong) ++compared;
        else if (got == kTooMany) ++refused;
        else ++other;
      }
    });
    const auto t0 = Clock::now();
    meanwhile();
    while (secondsSince(t0) < limit) sleepFor(0.05);
    stop = true;
    attacker.join();
    seconds = secondsSince(t0);
  }

  void print(const char* t) const {
    std::printf("  \"%s\" attempts          : %ld in %.1f s (%.0f/s): %ld compared, %ld refused before "
                "comparing, %ld other answers\n",
                t, attempts, seconds, attempts / seconds, compared, refused, other);
    // The defence held if no more were compared than its budget allows.
    const bool held = compared <= kFreeGuesses + static_cast<long>(seconds / kRefillSeconds) + 1;
    const double defendedDays = (500'000.0 - kFreeGuesses) * kRefillSeconds / 86'400;
    const double undefendedMinutes = 500'000.0 / (attempts / seconds) / 60;
    std::printf("  campaign on one ID (%s): %d free guesses, then one per %.0f s: half of 10^6 passwords "
                "takes %.0f days (%.1f years; target more than a year: %s); at %.0f attempts/s without the "
                "defence it would take %.1f minutes\n",
                t, kFreeGuesses, kRefillSeconds, defendedDays, defendedDays / 365,
                verdict(held && defendedDays > 365), attempts / seconds, undefendedMinutes);
  }
};

}  // namespace

void guessScenario(const Options& o) {
  std::printf("\n== Password guessing: one client against one host for %.0f s through \"conn\", then as "
              "long through \"reg\" ==\n",
              o.guessSeconds);
  std::fflush(stdout);
  RelayProcess relay;
  std::string err;
  const unsigned short port = o.port ? o.port : freePort();
  if (!relay.startOrSay(o.exe, port)) return;
  Failures failures;
  g_failures = &failures;
  {
    Client client(o.clientThreads);
    const std::string target = "500000001", other = "500000002", regTarget = "500000003";
    for (const auto& id : {target, other, regTarget}) {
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
    Samples::Summary during;
    const Campaign viaConn(client, port, "conn", target, "Password salah", o.guessSeconds,
                           [&] { during = admissions(client, port, other, 50, bad); });
    const std::string rightful =
        asio::co_spawn(client.ioc, ask(port, 3, target, kPassword), asio::use_future).get();
    // Through "reg", at a third ID: a right guess would take the ID over.
    const Campaign viaReg(client, port, "reg", regTarget, "id-taken", o.guessSeconds, [] {});
    const std::string owner =
        asio::co_spawn(client.ioc, ask(port, 3, regTarget, kPassword, "reg"), asio::use_future).get();
    client.shutdown();

    viaConn.print("conn");
    std::printf("  rightful admissions      : before p50 %.3f ms p99 %.3f ms; during the campaign (other ID) "
                "p50 %.3f ms p99 %.3f ms; %ld not admitted\n",
                before.p50 / 1000, before.p99 / 1000, during.p50 / 1000, during.p99 / 1000, bad);
    std::printf("  the attacked ID's owner  : right password after the campaign: \"%s\" (the trade-off: "
                "wait up to %.0f s)\n",
                rightful.c_str(), kRefillSeconds);
    viaReg.print("reg");
    std::printf("  the attacked ID's host   : its \"reg\" with the right password after the campaign: "
                "\"%s\" (it keeps its ID and tries again)\n",
                owner.c_str());
    failures.print("  ");
  }
  g_failures = nullptr;
  relay.stop();
  std::fflush(stdout);
}

}  // namespace morvek::bench
