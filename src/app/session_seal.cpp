#include "app/session_seal.hpp"

#include <utility>

#include "platform/log.hpp"
#include "proto/framing.hpp"

namespace morvek::app {

namespace e2e = proto::e2e;

namespace {

// Refusals are logged at the first and then every hundredth, per kind.
void logRefused(std::atomic<std::uint64_t>& count, std::string_view what) {
  if (const auto n = platform::sparseCount(count)) {
    platform::logLine({"enkripsi:", std::string(what) + ",", std::to_string(n), "kali"});
  }
}

// An input record that came out of a sealed record: only an input event of
// the kinds a viewer sends in clear; another exchange record inside is
// refused.
std::optional<proto::wire> innerInput(const e2e::Opened& o) {
  if (o.kind != e2e::kInnerRecord) return std::nullopt;
  auto r = proto::decodeMessage(o.body);
  if (!r || r->type != proto::MsgType::input) return std::nullopt;
  const auto& a = r->w.A;
  if (a == e2e::kActOffer || a == e2e::kActKey || a == e2e::kActSealed) return std::nullopt;
  return std::move(r->w);
}

}  // namespace

// ---- host ------------------------------------------------------------------

HostSeal::HostSeal(std::string hostID) : hostID_(std::move(hostID)) {}

void HostSeal::onChange(std::function<void()> f) {
  Lock g(mu_);
  onChange_ = std::move(f);
}

void HostSeal::changed() {
  std::function<void()> f;
  {
    Lock g(mu_);
    f = onChange_;
  }
  if (f) f();
}

HostSeal::step HostSeal::receive(const proto::Record& r, std::string_view payload) {
  static std::atomic<std::uint64_t> refusedSealed{0}, refusedPlain{0}, badKey{0}, heldOver{0};
  step out;
  const auto& a = r.w.A;
  if (a == e2e::kActOffer) {
    const auto c = e2e::readOffer(payload);
    {
      Lock g(mu_);
      // A late or broken offer changes nothing; one that comes while the
      // user is still choosing seals the control after all.
      if ((mode_ != Mode::deciding && mode_ != Mode::choosing) || !c) return out;
      commitment_ = *c;
      keys_ = std::make_unique<e2e::KeyPair>(e2e::newKeyPair());
      out.hello = e2e::hello(keys_->pk);
      mode_ = Mode::awaitingKey;
      // Input held for a plain control is never carried out in a sealed one.
      held_.clear();
    }
    changed();
    return out;
  }
  if (a == e2e::kActKey) {
    const auto k = e2e::readKey(payload);
    {
      Lock g(mu_);
      if (mode_ != Mode::awaitingKey) return out;
      std::optional<e2e::SessionKeys> keys;
      if (k && e2e::commitment(*k) == commitment_) keys = e2e::hostKeys(*keys_, *k, hostID_);
      keys_.reset();
      if (!keys) {
        // Not the key the viewer committed to: someone between the two
        // sides swapped it. The control ends; nothing was shown.
        mode_ = Mode::ended;
        out.endControl = true;
      } else {
        sealer_ = std::make_unique<e2e::Sealer>(keys->send);
        opener_ = std::make_unique<e2e::Opener>(keys->receive);
        code_ = keys->code;
        mode_ = Mode::sealed;
        out.settled = true;
      }
    }
    if (out.endControl) {
      ++refused_;
      logRefused(badKey, "kunci viewer tidak cocok dengan tawarannya, kontrol diakhiri");
    }
    changed();
    return out;
  }
  if (a == e2e::kActSealed) {
    const auto record = e2e::readSealedRecord(payload);
    std::optional<e2e::Opened> opened;
    {
      Lock g(mu_);
      if (mode_ != Mode::sealed) return out;
      if (record) opened = opener_->open(*record);
    }
    if (opened) out.apply = innerInput(*opened);
    if (!out.apply) {
      ++refused_;
      logRefused(refusedSealed, "input tersegel ditolak");
    }
    return out;
  }
  // An input record in clear: carried out only in a plain control, and held
  // while the control may still become one.
  Lock g(mu_);
  switch (mode_) {
    case Mode::plain:
      out.apply = r.w;
      break;
    case Mode::deciding:
    case Mode::choosing:
      if (held_.size() >= kHeldInput && !(r.w.A == "move" && held_.back().A == "move")) {
        ++refused_;
        logRefused(heldOver, "input tertahan melebihi batas, dibuang");
        break;
      }
      holdLocked(r.w);
      break;
    case Mode::awaitingKey:
    case Mode::sealed:
      ++refused_;
      logRefused(refusedPlain, "input tanpa segel diabaikan");
      break;
    case Mode::ended:
      break;
  }
  return out;
}

void HostSeal::holdLocked(proto::wire event) {
  if (!held_.empty() && event.A == "move" && held_.back().A == "move") {
    held_.back() = std::move(event);
  } else {
    held_.push_back(std::move(event));
  }
}

HostSeal::Mode HostSeal::offerLate() {
  {
    Lock g(mu_);
    if (mode_ != Mode::deciding) return mode_;
    mode_ = Mode::choosing;
  }
  changed();
  return Mode::choosing;
}

bool HostSeal::choosePlain(const std::function<void(std::vector<proto::wire>)>& apply) {
  {
    Lock g(mu_);
    if (mode_ != Mode::choosing) return false;
    mode_ = Mode::plain;
    // Handed over before the lock goes: input that arrives next finds the
    // control plain and follows these.
    apply(std::exchange(held_, {}));
  }
  changed();
  return true;
}

void HostSeal::end() {
  {
    Lock g(mu_);
    if (mode_ == Mode::ended) return;
    mode_ = Mode::ended;
    held_.clear();
    keys_.reset();
    sealer_.reset();
    opener_.reset();
  }
  changed();
}

HostSeal::Mode HostSeal::mode() const {
  Lock g(mu_);
  return mode_;
}

std::string HostSeal::code() const {
  Lock g(mu_);
  return code_;
}

bool HostSeal::prepareFrame(std::vector<std::uint8_t>& frame) {
  Lock g(mu_);
  if (mode_ == Mode::plain) return true;
  if (mode_ != Mode::sealed) return false;
  frame = sealer_->seal(e2e::kInnerFrame, frame);
  return true;
}

// ---- viewer ----------------------------------------------------------------

ViewerSeal::ViewerSeal(std::string hostID) : hostID_(std::move(hostID)), keys_(e2e::newKeyPair()) {}

std::string ViewerSeal::offer() const { return e2e::offerRecord(e2e::commitment(keys_.pk)); }

ViewerSeal::step ViewerSeal::receive(std::span<const std::uint8_t> payload,
                                     const std::function<void(std::string)>& post) {
  static std::atomic<std::uint64_t> refusedSealed{0}, refusedPlain{0};
  step out;
  Lock g(mu_);
  switch (e2e::payloadOf(payload)) {
    case e2e::Payload::plain:
      if (mode_ == Mode::sealed) {
        // The relay cannot slip a picture of its own into a sealed session.
        out.refused = true;
        break;
      }
      if (mode_ == Mode::offered) {
        mode_ = Mode::plain;
        out.changed = true;
      }
      out.plainFrame = true;
      break;
    case e2e::Payload::hello: {
      if (mode_ != Mode::offered) break;  // answered once already, or plain
      const auto hostPk = e2e::readHello(payload);
      std::optional<e2e::SessionKeys> keys;
      if (hostPk) keys = e2e::viewerKeys(keys_, *hostPk, hostID_);
      if (!keys) {
        out.failed = true;
        break;
      }
      sealer_ = std::make_unique<e2e::Sealer>(keys->send);
      opener_ = std::make_unique<e2e::Opener>(keys->receive);
      code_ = keys->code;
      post(e2e::keyRecord(keys_.pk));
      mode_ = Mode::sealed;
      out.changed = true;
      break;
    }
    case e2e::Payload::sealed: {
      if (mode_ != Mode::sealed) {
        out.refused = true;
        break;
      }
      auto opened = opener_->open(payload);
      if (opened && opened->kind == e2e::kInnerFrame) {
        out.opened = std::move(opened->body);
      } else {
        out.refused = true;
      }
      break;
    }
    case e2e::Payload::unknown:
      out.refused = true;
      break;
  }
  if (out.refused) {
    ++refused_;
    logRefused(mode_ == Mode::sealed ? refusedSealed : refusedPlain,
               mode_ == Mode::sealed ? "frame tanpa segel yang sah ditolak" : "frame tersegel tanpa kunci ditolak");
  }
  return out;
}

bool ViewerSeal::send(const std::string& record, const std::function<void(std::string)>& post) {
  Lock g(mu_);
  switch (mode_) {
    case Mode::offered:
      return false;
    case Mode::plain:
      post(record);
      return true;
    case Mode::sealed: {
      const auto sealed = sealer_->seal(e2e::kInnerRecord, proto::bytes(record));
      post(e2e::sealedRecord(sealed));
      return true;
    }
  }
  return false;
}

ViewerSeal::Mode ViewerSeal::mode() const {
  Lock g(mu_);
  return mode_;
}

std::string ViewerSeal::code() const {
  Lock g(mu_);
  return code_;
}

}  // namespace morvek::app
