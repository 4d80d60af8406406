// Each side's state of one session's end-to-end encryption (the exchange and
// the record layout are in proto/e2e.hpp). Both are shared between the
// connection's reader and the tasks that send, behind a lock of their own;
// none of their methods waits or does input or output.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/lock.hpp"
#include "proto/e2e.hpp"
#include "proto/messages.hpp"

namespace morvek::app {

// What the page shows of a session's protection.
inline constexpr std::string_view kEncE2E = "e2e";
inline constexpr std::string_view kEncPlain = "plain";

// The host's side of one control. It starts deciding: an offer makes it
// answer with its hello and wait for the viewer's key, after which
// everything is sealed. No offer by the deadline (offerLate) leaves the
// choice to this computer's user: a control goes plain only when the user
// chooses it (choosePlain), as with a viewer that does not know encryption;
// a late offer still seals it. Until it is sealed or plain, no frame goes
// out and no input is applied; input in clear that arrives meanwhile is held
// for the plain control it may become.
class HostSeal {
 public:
  // choosing: the offer's wait is over and the user has not chosen yet.
  // ended: the control is over here (its user ended it, the viewer's key did
  // not match its offer or did not come); nothing more goes either way.
  enum class Mode { deciding, choosing, awaitingKey, sealed, plain, ended };

  // Input events in clear held while deciding or choosing, at most; a move
  // that follows a move replaces it, so a steady pointer costs one place.
  static constexpr std::size_t kHeldInput = 256;

  // `hostID` is the ID the host is registered under.
  explicit HostSeal(std::string hostID);
  HostSeal(const HostSeal&) = delete;
  HostSeal& operator=(const HostSeal&) = delete;

  // What the host does with one of its viewer's "input" records.
  struct step {
    std::optional<proto::wire> apply;  // an input event to carry out
    std::vector<std::uint8_t> hello;   // to send as kind 2, at once
    bool settled = false;              // the control has just become sealed
    bool endControl = false;           // the viewer's key did not match its offer
  };
  // `r` is the decoded record, `payload` its text as received.
  step receive(const proto::Record& r, std::string_view payload);

  // The offer's wait is over: a control still deciding waits for its user's
  // choice. The mode after it.
  Mode offerLate();
  // The user chose to go on in clear: a control waiting for that choice
  // becomes plain, and the input held so far is handed to `apply`, in the
  // order it came, before any later input can be let through. False (and
  // nothing handed over) in any other mode.
  bool choosePlain(const std::function<void(std::vector<proto::wire>)>& apply);
  // The control is over: nothing more is sealed, opened or let through, and
  // held input is dropped.
  void end();
  Mode mode() const;
  // The code to compare; empty unless sealed.
  std::string code() const;

  // A captured frame as it goes out: sealed while sealed, unchanged while
  // plain. False (and `frame` untouched) while neither: nothing may go out.
  bool prepareFrame(std::vector<std::uint8_t>& frame);

  // Called whenever the mode changes, under no lock; any thread.
  void onChange(std::function<void()> f);

  // Records refused: sealed input that did not open, plain input once
  // encryption was offered, held input beyond kHeldInput.
  std::uint64_t refused() const { return refused_.load(); }

 private:
  void changed();
  void holdLocked(proto::wire event) REQUIRES(mu_);

  const std::string hostID_;
  mutable Mutex mu_;
  std::function<void()> onChange_ GUARDED_BY(mu_);
  Mode mode_ GUARDED_BY(mu_) = Mode::deciding;
  proto::e2e::Key commitment_ GUARDED_BY(mu_){};
  std::unique_ptr<proto::e2e::KeyPair> keys_ GUARDED_BY(mu_);
  std::unique_ptr<proto::e2e::Sealer> sealer_ GUARDED_BY(mu_);
  std::unique_ptr<proto::e2e::Opener> opener_ GUARDED_BY(mu_);
  std::string code_ GUARDED_BY(mu_);
  std::vector<proto::wire> held_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> refused_{0};
};

// The viewer's side of one viewing. It starts having offered: the host's
// hello makes it send its key and seal from then on; a plain frame instead
// means the host does not encrypt, and the page says so.
class ViewerSeal {
 public:
  enum class Mode { offered, sealed, plain };

  // `hostID` is the ID the viewer dialled.
  explicit ViewerSeal(std::string hostID);
  ViewerSeal(const ViewerSeal&) = delete;
  ViewerSeal& operator=(const ViewerSeal&) = delete;

  // The offer, to send right after the relay's "ok".
  std::string offer() const;

  struct step {
    std::optional<std::vector<std::uint8_t>> opened;  // a sealed frame's picture
    bool plainFrame = false;  // the payload itself is the picture
    bool changed = false;     // the mode has just changed
    bool refused = false;     // the payload was refused
    bool failed = false;      // the host's key is unusable: the viewing cannot go on
  };
  // One kind-2 payload from the host. The viewer's key, when the hello asks
  // for it, goes out through `post` before any sealed record can.
  step receive(std::span<const std::uint8_t> payload, const std::function<void(std::string)>& post);

  // Sends one of the viewer's records through `post`, under this object's
  // lock so that sealed records leave in the order of their counters: sealed
  // while sealed, unchanged while plain, dropped while the host has not
  // answered yet (there is no picture to act on). False when dropped.
  bool send(const std::string& record, const std::function<void(std::string)>& post);

  Mode mode() const;
  std::string code() const;
  std::uint64_t refused() const { return refused_.load(); }

 private:
  const std::string hostID_;
  proto::e2e::KeyPair keys_;
  mutable Mutex mu_;
  Mode mode_ GUARDED_BY(mu_) = Mode::offered;
  std::unique_ptr<proto::e2e::Sealer> sealer_ GUARDED_BY(mu_);
  std::unique_ptr<proto::e2e::Opener> opener_ GUARDED_BY(mu_);
  std::string code_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace morvek::app
