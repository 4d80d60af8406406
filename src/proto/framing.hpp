// Message framing on relay connections.
//
// A message is one kind byte, a 4-byte big-endian payload length and the
// payload. Kind 1 carries a `wire` record as JSON, kind 2 one JPEG frame.
// Readers refuse payloads above kMaxPayload; writers do not check.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "proto/byte_budget.hpp"

namespace morvek::proto {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::uint8_t kKindJSON = 1;
inline constexpr std::uint8_t kKindFrame = 2;
inline constexpr std::uint32_t kMaxPayload = 8'388'608;
inline constexpr std::size_t kHeaderSize = 5;

inline constexpr std::chrono::seconds kControlWriteDeadline{20};
inline constexpr std::chrono::seconds kFrameWriteDeadline{90};
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};
inline constexpr std::size_t kRestMinRate = 16 * 1024;  // bytes a second

// Allocates like std::allocator but leaves new elements uninitialised, so a
// buffer about to be filled by a read is not cleared first.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                        std::forward<Args>(args)...);
  }
};

using Payload = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// Whether listeners set SO_REUSEADDR. On POSIX it only lets a restarted
// server rebind a port whose old connections linger in TIME_WAIT; on Windows
// it would let a second server take a port that is in use.
#if defined(_WIN32)
inline constexpr bool kListenerReusesAddress = false;
#else
inline constexpr bool kListenerReusesAddress = true;
#endif

struct Message {
  std::uint8_t kind = 0;
  Payload payload;
  // The payload's bytes as counted in a ByteBudget, if the reader used one.
  ByteBudget::Charge charge;
  // The payload was read and thrown away (see readMsg's `keep`).
  bool skipped = false;
};

// A payload shared with its charge: the budget gets the bytes back when the
// last holder lets go.
using SharedPayload = std::shared_ptr<const Payload>;
SharedPayload share(Message&& m);

// What a reader accepts, judged from the header alone: a message that breaks
// these ends the read before any of its payload is read or stored.
struct ReadLimits {
  std::uint32_t json = kMaxPayload;   // kind 1
  std::uint32_t frame = kMaxPayload;  // kind 2
  std::uint32_t other = kMaxPayload;  // any other kind
  bool jsonOnly = false;              // refuse every kind but 1
  // A payload, once begun, must keep coming: each piece of it (its first
  // bytes, then each step of its buffer, or 16 KiB of a payload thrown away)
  // within `rest` plus the piece's size at kRestMinRate, or the connection
  // closes. Zero: no deadline. (A reader waiting for memory is not the peer's fault: no
  // deadline runs then.)
  std::chrono::milliseconds rest{0};

  std::uint32_t limitFor(std::uint8_t kind) const {
    return kind == kKindJSON ? json : kind == kKindFrame ? frame : other;
  }
};

// A payload's buffer starts at this size and doubles as its bytes arrive,
// so memory follows what the peer has really sent, not what it announced.
inline constexpr std::size_t kFirstStep = 4096;

inline std::size_t nextStep(std::size_t have, std::size_t length) {
  return std::min(length, std::max(kFirstStep, have * 2));
}

// Errors of our own: their text is what the user or the log sees.
enum class Errc {
  tooBig = 1,      // "pesan terlalu besar"
  unexpectedKind,  // "jenis pesan tidak dikenal"
};
const boost::system::error_category& protoCategory();
inline error_code make_error_code(Errc e) { return {static_cast<int>(e), protoCategory()}; }

inline std::array<std::uint8_t, kHeaderSize> encodeHeader(std::uint8_t kind, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  return {kind, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

inline std::uint32_t decodeLength(const std::array<std::uint8_t, kHeaderSize>& h) {
  return (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) |
         std::uint32_t{h[4]};
}

// Writes one message: header and payload leave in a single gather write, so
// the kernel sees one send call. No deadline, no lock.
template <class Stream>
asio::awaitable<error_code> writeMsg(Stream& s, std::uint8_t kind,
                                     std::span<const std::uint8_t> payload) {
  const auto header = encodeHeader(kind, payload.size());
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header),
                                                asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(s, bufs, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Reads `length` bytes of a payload and throws them away, in pieces of a
// buffer that lives only while it runs; `pace` as for readMsg.
template <class Stream, class Pace>
asio::awaitable<error_code> skipPayload(Stream& s, std::size_t length, Pace& pace) {
  constexpr std::size_t kPiece = 16 * 1024;
  const auto sink = std::make_unique<std::uint8_t[]>(std::min(length, kPiece));
  while (length > 0) {
    const std::size_t want = std::min(length, kPiece);
    pace(want);
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(sink.get(), want), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    length -= want;
  }
  pace(0);
  co_return error_code{};
}

// Reserves nothing: reading is limited only by ReadLimits.
struct NoReserve {
  asio::awaitable<error_code> operator()(Message&, std::size_t, bool) const { co_return error_code{}; }
};

// Sets no deadline: a payload may take as long as it takes.
struct NoPace {
  void operator()(std::size_t) const {}
};

// Keeps every payload.
struct KeepAll {
  bool operator()(std::uint8_t, std::uint32_t) const { return true; }
};

// Reads one whole message into `out`. Any stream error comes back unchanged;
// a length above the limit for its kind gives Errc::tooBig, a kind that
// `limits` refuses Errc::unexpectedKind, both with the payload unread, after
// which the stream is out of step and must be closed.
//
// `keep(kind, length)`, asked once the header is in, may refuse the payload:
// it is then read and thrown away piece by piece, never held, and `out`
// comes back with its kind, an empty payload and `skipped` set.
//
// The payload's buffer grows in steps (nextStep) as bytes arrive, so memory
// follows what the peer has really sent. Its bytes are reserved with
// `reserve(out, length, large)` (`large`: longer than `smallPart`) once its
// first bytes have come, all at once: a reader never holds part of what it
// needs while it waits for the rest, so readers cannot hold each other up.
// The reservation may wait (back-pressure) or fail, ending the read with
// its error.
//
// `pace(n)` is told before each piece of the payload is read that `n` bytes
// are to come (a deadline for them), and `pace(0)` whenever nothing is
// being read from the peer: while the reservation waits, and at the end.
template <class Stream, class Reserve = NoReserve, class Pace = NoPace, class Keep = KeepAll>
asio::awaitable<error_code> readMsg(Stream& s, Message& out, ReadLimits limits = {},
                                    Reserve reserve = {}, std::size_t smallPart = kMaxPayload,
                                    Pace pace = {}, Keep keep = {}) {
  std::array<std::uint8_t, kHeaderSize> header{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  const std::uint8_t kind = header[0];
  const std::uint32_t length = decodeLength(header);
  if (limits.jsonOnly && kind != kKindJSON) co_return make_error_code(Errc::unexpectedKind);
  if (length > kMaxPayload || length > limits.limitFor(kind)) co_return make_error_code(Errc::tooBig);
  out.kind = kind;
  out.payload.clear();
  out.skipped = false;
  if (length == 0) co_return error_code{};
  if (!keep(kind, length)) {
    out.skipped = true;
    co_return co_await skipPayload(s, length, pace);
  }
  // Nothing is set aside for a payload that has not started to arrive: its
  // first bytes are read here, and only then is it reserved.
  std::array<std::uint8_t, 16> lead{};
  const std::size_t leadWant = std::min<std::size_t>(lead.size(), length);
  pace(leadWant);
  auto [lec, leadSize] = co_await s.async_read_some(asio::buffer(lead.data(), leadWant),
                                                    asio::as_tuple(asio::use_awaitable));
  if (lec) co_return lec;
  pace(0);
  if (auto rec = co_await reserve(out, length, length > smallPart)) co_return rec;
  std::size_t have = 0;
  while (have < length) {
    const std::size_t target = nextStep(have, length);
    out.payload.reserve(target);
    out.payload.resize(target);  // not cleared: the read fills it
    if (have == 0) {
      // The first step, min(length, kFirstStep), always holds the lead.
      std::copy_n(lead.data(), leadSize, out.payload.data());
      have = leadSize;
    }
    if (have == target) continue;
    pace(target - have);
    auto [ec2, m] = co_await asio::async_read(s, asio::buffer(out.payload.data() + have, target - have),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return ec2;
    have = target;
  }
  pace(0);
  co_return error_code{};
}

// TCP options for every relay connection: no-delay, keep-alive every 15 s.
void setupTCP(tcp::socket& s);

// One framed TCP connection: the socket on its own strand, a queue of
// outgoing messages drained by one writer coroutine (so messages never
// interleave), and a deadline timer that closes the socket when it runs out.
// The reading task owns the socket's reads; any task may `send`, `post` or
// `close` from any thread.
//
// Cancellation: a sender whose coroutine is cancelled gets operation_aborted
// at once. If its message has not started, it is withdrawn; if it is being
// written, the writer finishes it (the queue owns its bytes), so the peer
// never sees half a message. A write that fails part-way closes the
// connection.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using executor_type = asio::strand<asio::any_io_executor>;
  using SharedPayload = proto::SharedPayload;
  struct Outgoing;
  // A queued message; `result` waits for it.
  using Ticket = std::shared_ptr<Outgoing>;

  // Messages queued and not yet started above which a new one fails (and the
  // connection is closed): a peer that far behind is not reading.
  static constexpr std::size_t kMaxQueued = 256;

  // `socket` must have been opened or accepted on `strand`.
  Conn(executor_type strand, tcp::socket socket);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  tcp::socket& socket() { return socket_; }
  executor_type executor() const { return strand_; }

  // One message, written behind those queued before it with a fresh
  // write deadline (90 s for frames, 20 s otherwise); a failed write closes
  // the connection. The payload is copied; the frame overload shares it.
  // Safe to call from any executor; completes back on the caller's.
  asio::awaitable<error_code> send(std::uint8_t kind, std::span<const std::uint8_t> payload);
  asio::awaitable<error_code> send(std::uint8_t kind, SharedPayload payload);

  // Queues one message and returns at once, never waiting: safe under the
  // caller's own locks (it takes only the queue's short lock), so messages
  // that follow decisions leave in the order of the decisions. With
  // `thenClose` the connection is closed once this message is written (or has
  // failed), and nothing queued after it is sent.
  Ticket post(std::uint8_t kind, std::span<const std::uint8_t> payload, bool thenClose = false);
  Ticket post(std::uint8_t kind, SharedPayload payload, bool thenClose = false);
  // The outcome of a posted message, once the writer is done with it.
  // Cancelling the wait withdraws a message that has not started.
  asio::awaitable<error_code> result(Ticket t);

  // Reads on the connection's strand; only the reading task calls this.
  asio::awaitable<error_code> read(Message& out) { return readMsg(socket_, out); }
  // The same within `limits`, the payload's bytes taken from `budget` and
  // counted against the accounts given to `chargeTo` (which may hold the
  // read back until bytes are free; closing the connection ends that wait).
  // `keep`, if given, decides from the header whether a payload is kept or
  // thrown away unread (readMsg).
  using KeepPayload = std::function<bool(std::uint8_t kind, std::uint32_t length)>;
  asio::awaitable<error_code> read(Message& out, ReadLimits limits, ByteBudget& budget,
                                   KeepPayload keep = {});
  // The accounts this connection's payloads count against from now on.
  // Call on the connection's strand, before reading.
  void chargeTo(ByteBudget::Accounts accounts) { accounts_ = std::move(accounts); }

  // A deadline for whatever reads or writes run until it is cleared: when it
  // passes, the connection is closed. Call on the connection's strand. A
  // cleared or replaced deadline never closes, even if its expiry was
  // already on its way.
  void setDeadline(std::chrono::steady_clock::duration d);
  void clearDeadline();

  // Closes the socket (on its strand). Any number of calls, from any thread;
  // only the first has an effect. Messages still queued fail.
  void close();

 private:
  Ticket enqueue(Ticket t);
  // The writer: sends queued messages one by one on the strand until the
  // queue is empty. `self` keeps the connection alive meanwhile.
  asio::awaitable<void> drain(std::shared_ptr<Conn> self);
  void finish(Outgoing& t, error_code ec);
  void withdraw(const Ticket& t);
  void closeHere();

  // Timers typed on the strand itself: an idle relay connection then holds
  // no type-erased copy of its executor per timer.
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>, executor_type>;

  executor_type strand_;
  tcp::socket socket_;
  Timer deadline_;
  Timer writeDeadline_;
  std::uint64_t readGen_ = 0;   // strand only
  std::uint64_t writeGen_ = 0;  // strand only
  std::shared_ptr<ByteBudget::Waiter> budgetWait_;  // strand only: a read waiting for bytes
  ByteBudget::Accounts accounts_;                   // strand only

  std::mutex qm_;  // guards the fields below; never held across a wait
  // A list, not a deque: an idle connection's empty queue holds no memory.
  std::list<Ticket> queue_;
  bool writing_ = false;  // a writer coroutine is running
  bool closed_ = false;
};

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace morvek::proto

namespace boost::system {
template <>
struct is_error_code_enum<morvek::proto::Errc> : std::true_type {};
}  // namespace boost::system
