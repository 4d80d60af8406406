/*
 * Checks how the page's state becomes JSON text and how those texts reach subscribers. The
 * encoding tests compare whole strings, so key order, default values and escapes all count, while
 * the snapshot tests fill pageFields and look at what snapshotOf lets through. The Publishing
 * tests subscribe queues to a PageState, publish with toast or update, and read with poll. The
 * io_context behind the queues is never run here, because poll gives an event or nothing without
 * it.
 */
#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/state.hpp"
#include "support.hpp"

namespace morvek::app {
namespace {

TEST(UiState, EncodesEveryKeyInOrder) {
  uiState s;
  // A default state still writes each key, with "", 0 or false as its value, and "t" is already
  // "state".
  EXPECT_EQ(encodeState(s),
            R"({"t":"state","id":"","password":"","status":"","serverHost":"","serverPort":0,)"
            R"("runServer":false,"lan":"","relayErr":"","controlled":false,"controller":"",)"
            R"("asking":false,"asker":"","viewing":false,"viewId":"","viewName":"",)"
            R"("ephemeral":false,"online":false,"name":"","relay":"","relayAddr":"",)"
            R"("controlEnc":"","controlCode":"","viewEnc":"","viewCode":"","plainChoice":false,)"
            R"("accessWarn":false})");
  // The values are positional, so they must follow the declaration order of uiState's fields.
  // 65535 is the largest port number there is.
  s = {"state", "123456789", "p&w", "Sedang dikontrol oleh <b>", "relay.lan", 65535, true,
       "192.168.1.2:8756\n10.0.0.5:8756", "port dipakai", true, "Ani", true, "Budi", true,
       "987654321", "Citra", true, true, "Komputer \"A\"", "relay.lan:9000", "relay.lan:9000",
       "e2e", "123 456", "plain", "", true, true};
  EXPECT_EQ(encodeState(s),
            R"({"t":"state","id":"123456789","password":"p\u0026w",)"
            R"("status":"Sedang dikontrol oleh \u003cb\u003e","serverHost":"relay.lan",)"
            R"("serverPort":65535,"runServer":true,"lan":"192.168.1.2:8756\n10.0.0.5:8756",)"
            R"("relayErr":"port dipakai","controlled":true,"controller":"Ani","asking":true,)"
            R"("asker":"Budi","viewing":true,"viewId":"987654321","viewName":"Citra",)"
            R"("ephemeral":true,"online":true,"name":"Komputer \"A\"","relay":"relay.lan:9000",)"
            R"("relayAddr":"relay.lan:9000","controlEnc":"e2e","controlCode":"123 456",)"
            R"("viewEnc":"plain","viewCode":"","plainChoice":true,"accessWarn":true})");
  EXPECT_EQ(encodeToast("a<b"), R"({"t":"toast","msg":"a\u003cb"})");
}

TEST(UiState, SnapshotReportsTheRelayOnlyForAPrimaryThatRunsIt) {
  test::AppHome home;
  struct Case {
    bool runServer, ephemeral, want;
  };
  // All four combinations: the relay is reported only for runServer without ephemeral, so {true,
  // true} gives false although the setting is on.
  for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false},
                       Case{false, true, false}}) {
    pageFields f;
    f.cfg = {"123456789", "secret", "h", 1234, c.runServer, ""};
    f.ephemeral = c.ephemeral;
    f.status = "s";
    f.name = "n";
    f.viewID = "987654321";
    const uiState s = snapshotOf(f);
    EXPECT_EQ(s.RunServer, c.want);
    EXPECT_EQ(s.Ephemeral, c.ephemeral);
    EXPECT_EQ(s.T, "state");
    EXPECT_EQ(s.ID, "123456789");
    EXPECT_EQ(s.Password, "secret");
    EXPECT_EQ(s.ServerPort, 1234);
    EXPECT_EQ(s.ViewID, "987654321");
    EXPECT_EQ(s.Name, "n");
  }
}

// The host key is a setting the page never gets, whatever else it shows.
TEST(UiState, SnapshotNeverCarriesTheHostKey) {
  const std::string key = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
  for (const bool ephemeral : {false, true}) {
    pageFields f;
    f.cfg = {"123456789", "secret", "h", 1234, true, "relay.lan:9000", key};
    f.ephemeral = ephemeral;
    const std::string text = encodeState(snapshotOf(f));
    // Finding the password proves that the settings did reach the text; without this, the searches
    // below would also pass on an empty one.
    EXPECT_NE(text.find(R"("password":"secret")"), std::string::npos) << text;
    // Searching for the value catches the key under whatever name it is written; the two searches
    // after it catch the name even with an empty value.
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find(R"("hostKey")"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"("key")"), std::string::npos) << text;
  }
}

class Publishing : public ::testing::Test {
 protected:
  std::shared_ptr<sseQueue> subscribe() {
    return page.subscribe(io.get_executor()).first;
  }
  // Takes events until the first empty poll, so it returns what is queued now and does not wait
  // for more. The texts are copied out of the shared events.
  static std::vector<std::string> drain(sseQueue& q) {
    std::vector<std::string> out;
    while (auto ev = q.poll()) out.push_back(**ev);
    return out;
  }

  // Declared before page and so destroyed after it: the queues page still holds were made with
  // this context's executor.
  boost::asio::io_context io;
  PageState page;
};

TEST_F(Publishing, ToastIsTrimmedAndInternalOrBlankTextsDropped) {
  auto q = subscribe();
  // An empty second text means that no event may come. The byte sequences are the ideographic
  // space (U+3000) and the no-break space (U+00A0), so trimming covers more than ASCII blanks.
  // "id-taken" is dropped only as the whole trimmed text: "id-taken!" goes through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"\t\n\xe3\x80\x80", ""},
      {"id-taken", ""},
      {"  id-taken \n", ""},
      {"  Koneksi terputus.  ", R"({"t":"toast","msg":"Koneksi terputus."})"},
      {"\xc2\xa0halo\xe3\x80\x80", R"({"t":"toast","msg":"halo"})"},
      {"id-taken!", R"({"t":"toast","msg":"id-taken!"})"},
  };
  for (const auto& [msg, want] : cases) {
    SCOPED_TRACE(msg);
    page.toast(msg);
    const auto got = drain(*q);
    if (want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, std::vector<std::string>{want});
    }
  }
}

// A subscriber that never reads keeps the 8 newest events; the others get
// every event, the very same bytes.
TEST_F(Publishing, FanoutKeepsTheNewestEightForAStalledSubscriber) {
  auto stalled = subscribe();
  auto live = subscribe();
  std::vector<Event> seen;
  for (int i = 0; i < 20; ++i) {
    page.toast("n" + std::to_string(i));
    // Polled after each toast, this queue never holds more than one event and so loses none; seen
    // ends up with all 20.
    auto ev = live->poll();
    ASSERT_TRUE(ev);
    seen.push_back(*ev);
  }
  std::vector<std::string> want;
  // Of the 20 events n0 to n19 the 12 oldest are pushed out, which leaves n12 to n19.
  for (int i = 12; i < 20; ++i) want.push_back(R"({"t":"toast","msg":"n)" + std::to_string(i) + "\"}");
  std::vector<Event> kept;
  while (auto ev = stalled->poll()) kept.push_back(*ev);
  ASSERT_EQ(kept.size(), 8u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(*kept[i], want[i]);
    // Compares addresses, not texts: kept[0] must be the same object as seen[12].
    EXPECT_EQ(kept[i].get(), seen[12 + i].get());  // encoded once
  }
}

// Publishers on several threads, one reader draining its queue meanwhile and
// one subscriber that never reads: publishing finishes regardless, the
// reader sees each publisher's events in order, the stalled queue keeps 8.
TEST_F(Publishing, ConcurrentPublishersNeverWaitForSubscribers) {
  auto stalled = subscribe();
  auto q = subscribe();
  constexpr int kThreads = 4, kEach = 400;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<int> last(kThreads, -1);
    for (;;) {
      // Read before draining: once done is seen as true all publishers have been joined, so the
      // drain that follows gets everything still queued. Read afterwards, events published between
      // the drain and the check could be missed.
      const bool finished = done.load();
      while (auto ev = q->poll()) {
        const std::string& s = **ev;
        // The searched text is 7 characters long, so at is the thread's digit and the number
        // starts 2 further on: "t2 17" gives t = 2 and i = 17. One digit is enough while kThreads
        // is at most 10.
        const auto at = s.find("msg\":\"t") + 7;
        const int t = s[at] - '0';
        const int i = std::stoi(s.substr(at + 2));
        // Greater, not the next number, because a reader that falls behind loses the oldest
        // events.
        EXPECT_GT(i, last[t]);
        last[t] = i;
      }
      if (finished) break;
    }
  });
  std::vector<std::thread> pubs;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop goes on changing it while the thread runs.
    pubs.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        page.toast("t" + std::to_string(t) + " " + std::to_string(i));
      }
    });
  }
  for (auto& p : pubs) p.join();
  // Set only after the publishers are joined; the reader's last drain relies on that order.
  done = true;
  reader.join();
  std::size_t kept = 0;
  while (stalled->poll()) ++kept;
  EXPECT_EQ(kept, 8u);
}

TEST_F(Publishing, UnsubscribeTakesOutThatQueueOnly) {
  auto a = subscribe();
  auto b = subscribe();
  auto c = subscribe();
  page.unsubscribe(b);
  EXPECT_EQ(page.streams(), 2u);
  // A queue that was never subscribed is ignored, and the count stays at 2.
  page.unsubscribe(std::make_shared<sseQueue>(io.get_executor()));
  EXPECT_EQ(page.streams(), 2u);
  page.toast("x");
  EXPECT_TRUE(a->poll());
  EXPECT_FALSE(b->poll());
  EXPECT_TRUE(c->poll());
}

TEST_F(Publishing, UpdatePublishesTheChangedSnapshot) {
  auto q = subscribe();
  page.update([](pageFields& f) {
    f.online = true;
    f.status = "Online. Menunggu di-remote.";
  });
  const auto ev = q->poll();
  ASSERT_TRUE(ev);
  EXPECT_EQ(**ev, encodeState(page.snapshot()));
  // Two fields changed in one update make one event, not two.
  EXPECT_FALSE(q->poll());
  EXPECT_NE((*ev)->find(R"("status":"Online. Menunggu di-remote.")"), std::string::npos);
  EXPECT_NE((*ev)->find(R"("online":true)"), std::string::npos);
}

// Changes from several threads at once: every stream sees each thread's
// changes in the order they were made, and the last event it gets is the
// state as it ended, never an older snapshot overtaking a newer one.
TEST_F(Publishing, ConcurrentUpdatesReachTheStreamInOrder) {
  auto q = subscribe();
  constexpr int kThreads = 4, kEach = 300;
  std::atomic<bool> done{false};
  // Holds at most the newest event, and stays empty if none came. Only the reader writes it, and
  // the test reads it after joining that thread, so it needs no lock.
  std::vector<std::string> last;
  std::thread reader([&] {
    std::vector<int> seen(kThreads, -1);
    for (;;) {
      const bool finished = done.load();
      while (auto ev = q->poll()) {
        last.assign(1, **ev);
        const auto at = (*ev)->find("\"status\":\"u");
        // A failed assertion returns from this lambda only, which ends the reader thread but not
        // the test.
        ASSERT_NE(at, std::string::npos);
        // The searched text has 11 characters: the thread's digit follows it, then a space, then
        // the number at 13.
        const int t = (*ev)->at(at + 11) - '0';
        const int i = std::stoi((*ev)->substr(at + 13));
        EXPECT_GT(i, seen[t]);
        seen[t] = i;
      }
      if (finished) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        page.update([&](pageFields& f) { f.status = "u" + std::to_string(t) + " " + std::to_string(i); });
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  ASSERT_EQ(last.size(), 1u);
  // Holds only if the reader's final drain took the very last event, and if that event was encoded
  // from the final state.
  EXPECT_EQ(last.front(), encodeState(page.snapshot()));
}

}  // namespace
}  // namespace morvek::app
