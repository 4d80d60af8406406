// Feeds arbitrary bytes to the message reader as a connection would deliver
// them, in chunks of varying size, and decodes every kind-1 payload. Checks
// that reading never crashes or overreads, that the size limit holds, and
// that every record that decodes survives an encode/decode round trip, type
// included, with the name rules keeping their promises.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "proto/framing.hpp"
#include "proto/messages.hpp"
#include "proto/rules.hpp"
#include "proto/wire.hpp"

namespace asio = boost::asio;
using namespace morvek::proto;

namespace {

// An in-memory stream that hands out at most `chunk` bytes per read.
class MemStream {
 public:
  using executor_type = asio::any_io_executor;
  MemStream(executor_type ex, std::span<const std::uint8_t> data, std::size_t chunk)
      : ex_(std::move(ex)), data_(data), chunk_(chunk) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const auto rest = data_.subspan(pos_);
          const std::size_t want = std::min({asio::buffer_size(b), rest.size(), chunk_});
          const std::size_t n = asio::buffer_copy(b, asio::buffer(rest.data(), want));
          pos_ += n;
          const error_code ec = (n == 0 && asio::buffer_size(b) > 0) ? asio::error::eof : error_code{};
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, bufs);
  }

 private:
  executor_type ex_;
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// A record read back from its own text: every field as it was, but for the
// pointer position's numbers, which may come back a step or two of the last
// binary digit away: the JSON library's parser does not always round a long
// decimal number to the nearest double (-1.2033333333333332e+41 is read as
// -1.2033333333333334e+41).
bool sameRecord(const wire& a, const wire& b) {
  const auto close = [](double x, double y) { return x == y || std::fabs(x - y) <= 1e-15 * std::fabs(x); };
  wire a2 = a;
  wire b2 = b;
  a2.X = b2.X = a2.Y = b2.Y = 0;
  return a2 == b2 && close(a.X, b.X) && close(a.Y, b.Y);
}

void checkRecord(const wire& w) {
  const auto again = decodeWire(mustJSON(w));
  check(again.has_value());
  check(sameRecord(*again, w));
  const std::string name = cleanName(w.Name);
  check(!name.empty() && name.size() <= 43);
  check(utf8::sanitize(name) == name);
  for (char c : name) check(static_cast<unsigned char>(c) >= 32 && c != 127);
  const std::string id = normalizeID(w.ID);
  check(id.size() <= w.ID.size());
  if (validID(id)) check(id.size() == 9);
  validPw(w.Pw);
}

// The type is read from the exact text of "t" and comes back with the record.
void checkMessage(const Record& r) {
  if (r.type == MsgType::unknown) {
    check(typeOf(r.w.T) == MsgType::unknown);
  } else {
    check(typeName(r.type) == r.w.T);
  }
  checkRecord(r.w);
  const auto again = decodeMessage(mustJSON(r.w));
  check(again.has_value() && again->type == r.type);
}

asio::awaitable<void> readAll(MemStream& s) {
  for (;;) {
    Message m;
    const error_code ec = co_await readMsg(s, m);
    if (ec) co_return;
    check(m.payload.size() <= kMaxPayload);
    if (m.kind == kKindJSON) {
      if (auto r = decodeMessage(m.payload)) checkMessage(*r);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  asio::io_context io;
  MemStream stream(io.get_executor(), std::span(data + 1, size - 1), chunk);
  asio::co_spawn(io, readAll(stream), asio::detached);
  io.run();
  // The same bytes as one whole payload, the way a decoded message arrives.
  const std::span whole(data, size);
  const auto w = decodeWire(whole);
  const auto r = decodeMessage(whole);
  check(w.has_value() == r.has_value());
  if (r) {
    check(r->w == *w);
    checkMessage(*r);
  }
  return 0;
}
