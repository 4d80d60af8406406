// Many host-viewer pairs at once, each ended in one of many ways, some of
// them racing the relay's own decisions. Every pair's messages are checked
// against the session rules, and the relay must return to idle afterwards.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "relay_fixture.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;

enum class Ending {
  viewerByeWhileWaiting,
  viewerGoneWhileWaiting,
  deny,
  hostGoneWhileWaiting,
  viewerGoneDuringAllow,  // the viewer leaves while the "allow" is in flight
  hostGoneAfterAllow,     // the host leaves right after its "allow"
  viewerBye,
  viewerGone,
  viewerHalfMessage,  // half a message, then gone
  kick,
  hostBye,
  hostGone,
  hostHalfFrame,  // half a frame, then gone
  count
};

const char* nameOf(Ending e) {
  static const char* const names[] = {
      "viewer bye while waiting", "viewer gone while waiting", "deny",
      "host gone while waiting",  "viewer gone during allow",  "host gone after allow",
      "viewer bye",               "viewer gone",               "viewer half message",
      "kick",                     "host bye",                  "host gone",
      "host half frame"};
  return names[static_cast<int>(e)];
}

// What one side received after the handshake: record types in order, "frame"
// for kind 2, "err:<msg>" for errors; "closed" when the relay closed it.
std::vector<std::string> collect(test::Peer& p, const std::vector<std::string_view>& last) {
  std::vector<std::string> got;
  for (;;) {
    auto m = p.read(got.empty() ? 5s : 2s);
    if (!m) {
      if (!p.timedOut()) got.push_back("closed");
      return got;
    }
    if (m->kind == proto::kKindFrame) {
      got.push_back("frame");
      continue;
    }
    const auto w = proto::decodeWire(m->payload);
    got.push_back(!w ? "<undecodable>" : w->T == "err" ? "err:" + w->Msg : w->T);
    // A side that stays open: after its last message, anything more would be
    // a fault (a "peer" after "bye"); wait a little for it.
    if (std::find(last.begin(), last.end(), got.back()) != last.end()) {
      if (auto more = p.read(100ms)) got.push_back("late message");
      return got;
    }
  }
}

std::string joined(const std::vector<std::string>& v) {
  std::ostringstream o;
  for (const auto& s : v) o << (o.tellp() ? " " : "") << s;
  return o.str();
}

// `got` without its frames, checking that no frame follows a non-frame
// message that ends the viewing ("bye", "closed").
std::vector<std::string> withoutFrames(const std::vector<std::string>& got, bool& frameAfterEnd) {
  std::vector<std::string> out;
  bool ended = false;
  for (const auto& s : got) {
    if (s == "frame") {
      if (ended) frameAfterEnd = true;
      continue;
    }
    if (s == "bye") ended = true;
    out.push_back(s);
  }
  return out;
}

using Seqs = std::vector<std::vector<std::string>>;

bool oneOf(const std::vector<std::string>& got, const Seqs& allowed) {
  return std::find(allowed.begin(), allowed.end(), got) != allowed.end();
}

int openDescriptors() {
#if defined(_WIN32)
  // Under Wine, /proc/self/fd lists the emulator's own descriptors, which it
  // opens and caches as it likes: not a count of ours.
  return -1;
#endif
  const std::filesystem::path fds("/proc/self/fd");
  if (!std::filesystem::exists(fds)) return -1;
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fds)) ++n;
  return n;
}

class RelayLifecycleChurn : public RelayTest {
 protected:
  // Runs one pair to its end; returns a description of every broken rule.
  std::string runPair(Ending e, std::mt19937& rng) {
    const std::string id = freshID(), pw = "rahasia";
    auto host = peer();
    if (!test::registerHost(*host, id, pw)) return "registration failed";
    auto viewer = peer();
    if (!askFor(*viewer, *host, id, pw)) return "request not passed on";
    const std::string ofViewer = "err:Komputer client offline";

    Seqs hostSeqs, viewerSeqs;
    std::vector<std::string_view> hostLast = {"bye", "clear"};
    switch (e) {
      case Ending::viewerByeWhileWaiting:
        viewer->sendType("bye");
        hostSeqs = {{"clear"}};
        viewerSeqs = {{"closed"}};
        break;
      case Ending::viewerGoneWhileWaiting:
        viewer->close();
        hostSeqs = {{"clear"}};
        break;
      case Ending::deny:
        host->sendType("deny");
        hostSeqs = {{"clear"}};
        viewerSeqs = {{"err:Ditolak oleh client", "closed"}};
        break;
      case Ending::hostGoneWhileWaiting:
        host->close();
        viewerSeqs = {{ofViewer, "closed"}};
        break;
      case Ending::viewerGoneDuringAllow:
        host->sendType("allow");
        if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        viewer->close();
        hostSeqs = {{"peer", "bye"}, {"clear"}};
        break;
      case Ending::hostGoneAfterAllow:
        host->sendType("allow");
        if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        host->close();
        viewerSeqs = {{"ok", "closed"}, {"ok", "bye", "closed"}, {ofViewer, "closed"}};
        break;
      default: {
        // Allowed first, with a few frames on the way.
        host->sendType("allow");
        if (viewer->readWire().T != "ok") return "no ok for the viewer";
        if (host->readWire().T != "peer") return "no peer for the host";
        const int frames = static_cast<int>(rng() % 4);
        for (int i = 0; i < frames; ++i) host->send(proto::kKindFrame, numberedFrame(i, 2000));
        switch (e) {
          case Ending::viewerBye:
            viewer->sendType("bye");
            hostSeqs = {{"bye"}};
            break;
          case Ending::viewerGone:
            viewer->close();
            hostSeqs = {{"bye"}};
            break;
          case Ending::viewerHalfMessage:
            viewer->sendRaw(proto::encodeHeader(proto::kKindJSON, 40));
            viewer->close();
            hostSeqs = {{"bye"}};
            break;
          case Ending::kick:
            host->sendType("kick");
            hostSeqs = {{"clear"}};
            viewerSeqs = {{"bye", "closed"}};
            break;
          case Ending::hostBye:
            host->sendType("bye");
            hostSeqs = {{"closed"}};
            hostLast = {};
            viewerSeqs = {{"bye", "closed"}};
            break;
          case Ending::hostGone:
            host->close();
            viewerSeqs = {{"bye", "closed"}};
            break;
          case Ending::hostHalfFrame: {
            const auto header = proto::encodeHeader(proto::kKindFrame, 5000);
            host->sendRaw(header);
            host->sendRaw(numberedFrame(99, 100));
            host->close();
            viewerSeqs = {{"bye", "closed"}};
            break;
          }
          default:
            break;
        }
      }
    }

    std::string broken;
    auto check = [&](const char* side, test::Peer& p, const Seqs& seqs,
                     const std::vector<std::string_view>& last) {
      if (seqs.empty()) return;
      bool frameAfterEnd = false;
      const auto got = withoutFrames(collect(p, last), frameAfterEnd);
      if (!oneOf(got, seqs)) broken += std::string(side) + " got \"" + joined(got) + "\"; ";
      if (frameAfterEnd) broken += std::string(side) + " got a frame after \"bye\"; ";
    };
    check("host", *host, hostSeqs, hostLast);
    check("viewer", *viewer, viewerSeqs, {});
    return broken;
  }
};

TEST_F(RelayLifecycleChurn, PairsEndingEveryWayFollowTheRulesAndLeaveNothingBehind) {
  constexpr int kWorkers = 16;
  constexpr int kPairsEach = 16;
  const int idleDescriptors = openDescriptors();

  std::mutex m;
  std::vector<std::string> faults;
  std::vector<int> seen(static_cast<int>(Ending::count));
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(20261215u + static_cast<unsigned>(w));
      for (int i = 0; i < kPairsEach; ++i) {
        const auto e = static_cast<Ending>(rng() % static_cast<unsigned>(Ending::count));
        const std::string broken = runPair(e, rng);
        std::lock_guard g(m);
        ++seen[static_cast<int>(e)];
        if (!broken.empty()) faults.push_back(std::string(nameOf(e)) + ": " + broken);
      }
    });
  }
  for (auto& t : workers) t.join();

  for (const auto& f : faults) ADD_FAILURE() << f;
  for (int e = 0; e < static_cast<int>(Ending::count); ++e) EXPECT_GT(seen[e], 0) << e;

  // Back to idle: every task ended (approval timers included, with their
  // full 60 s limit) and every descriptor closed.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (relay_->activeTasks() != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(relay_->activeTasks(), 0u);
  if (idleDescriptors >= 0) {
    while (openDescriptors() > idleDescriptors && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(openDescriptors(), idleDescriptors);
  }
}

}  // namespace
}  // namespace morvek::relay
