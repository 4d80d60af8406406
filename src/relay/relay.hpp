// The relay server: the meeting point of hosts and viewers.
//
// It accepts TCP connections, tells hosts ("reg") from viewers ("conn") by
// their first message, keeps the table of registered hosts by ID, admits a
// viewer once the host's user allows it, and then forwards input from viewer
// to host and frames from host to viewer, always the newest frame.
//
// All connections are served by coroutines on a small fixed pool of threads
// owned by the relay; no connection has a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "relay/guard.hpp"
#include "relay/reservations.hpp"

namespace morvek::relay {

// Points in the relay's work at which a test can step in (RelayOptions::onStep).
enum class RelayStep {
  hostRegistered,  // a host's "ok" is on its way, before its read loop starts
  viewerAllowed,   // an allowed viewer's "ok" is on its way, before the host's "peer"
  viewerDropped,   // a viewer has been removed from its session and closed
};

struct RelayOptions {
  // Threads serving connections; 0 means one per processor.
  unsigned threads = 0;
  // The protocol fixes these two; they are adjustable only so that tests
  // need not wait for them.
  std::chrono::milliseconds handshakeDeadline{15'000};
  std::chrono::milliseconds approvalLimit{60'000};
  // Once a message has begun, each piece of the rest must come within this
  // and its size at 16 KiB a second, or the connection is closed: a peer
  // cannot hold memory with a message it never finishes.
  std::chrono::milliseconds restDeadline{15'000};
  // Test seam: called on the relay's own threads at each RelayStep, holding
  // no lock of the relay; a test may block in it to force an interleaving.
  std::function<void(RelayStep)> onStep;
  // Bytes of message payloads the relay holds at once, being read or queued
  // for a viewer; when they are spent the relay stops reading until some are
  // freed. `memoryReserve` of them is kept for messages of at most 1 MiB, so
  // ordinary traffic flows while large frames wait.
  std::size_t memoryBudget = std::size_t{256} << 20;
  std::size_t memoryReserve = std::size_t{32} << 20;
  // The most of it one connection, and one client address, may hold at
  // once; 0: a 16th of the budget each, which leaves a host room for a
  // frame being read, one queued and one being written (frames of up to
  // 5 MiB) however slow its viewer. Never less than one largest message and
  // a record, so that a message always fits when its holder holds nothing
  // else; an address's share never less than a connection's.
  std::size_t memoryPerConnection = 0;
  std::size_t memoryPerAddress = 0;
  // Password guessing and scanning limits, and the clock they run on (empty:
  // the steady clock; tests pass their own to skip minutes).
  GuardSettings guard;
  SteadyClock clock;
  // How long, and how many, IDs stay reserved for the hosts that left them.
  ReservationSettings reservations;
  // The load balancers (IPv4 addresses as numbers) whose connections start
  // with a PROXY protocol v2 header naming the client, whose address then
  // counts for every per-address rule. A connection from one of them
  // without a well-formed header is closed unanswered; from anyone else a
  // header is not a first message and closes the connection the same way.
  // Empty: no header is believed from anyone.
  std::vector<std::uint32_t> proxyFrom;
  // Test seam: the address a connection counts as coming from, given the
  // IPv4 address (as a number) it comes from; empty: that address.
  std::function<std::uint32_t(std::uint32_t)> peerAddress;
};

// Why a first message was refused, for the relay's figures.
enum class Refusal {
  malformed,  // unreadable, too long, not a record: closed without an answer
  unknown,    // "Permintaan tidak dikenal"
  invalid,    // "ID atau password tidak valid"
  password,   // "Password salah"
  offline,    // "Komputer dengan ID itu tidak online"
  busy,       // "Komputer ini sedang dikontrol orang lain"
  pending,    // "Sudah ada permintaan yang menunggu jawaban"
  idTaken,    // "id-taken"
  count_
};
// A short lower-case name for figures and labels ("id_taken").
const char* refusalName(Refusal r);

// Why a "reg" was refused (also counted in Refusal by its answer, but for
// hostsPerAddress and guessing).
enum class RegRefusal {
  invalid,    // the ID or password breaks the rules
  registered, // another password for a registered ID: "id-taken"
  reserved,   // another password for a reserved ID: "id-taken"
  guessing,   // the ID's or the address's budget is spent
  hostCap,    // the address has its share of registered hosts
  count_
};
const char* regRefusalName(RegRefusal r);

// What the relay is doing: gauges as of now, counters since it started.
struct RelayStats {
  std::size_t hosts = 0;    // registered hosts
  std::size_t waiting = 0;  // viewers waiting for their host's answer
  std::size_t viewing = 0;  // viewers being served
  std::uint64_t framesForwarded = 0;
  std::uint64_t bytesForwarded = 0;
  std::uint64_t refused[static_cast<int>(Refusal::count_)] = {};
  // Requests answered "Terlalu banyak percobaan. Coba lagi nanti." and
  // connections closed for holding too many greetings of one address.
  std::uint64_t guardDrops = 0;
  std::uint64_t regRefused[static_cast<int>(RegRefusal::count_)] = {};
  std::size_t reservedIDs = 0;        // IDs reserved for hosts that left
  std::uint64_t reservationsRefused = 0;  // no room, or over a share
  std::size_t memoryUsed = 0, memoryLimit = 0, readsWaiting = 0;
};

class Relay {
 public:
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Closes the relay if still open and waits for its threads to end. Must not
  // run on one of the relay's own threads (it cannot wait for itself): that
  // ends the process with a message.
  ~Relay();

  // The listener's local address, "0.0.0.0:8756" style.
  std::string Addr() const;
  // The listening port (useful when the relay was opened on port 0).
  unsigned short port() const;

  // Stops accepting and closes every connection without a message. Does not
  // wait for the connection tasks. Returns the result of closing the listener.
  // Safe from any thread, the relay's own included; later calls return the
  // first call's result.
  boost::system::error_code Close();

  // Connection, approval-timer and frame-pump tasks still running: zero once
  // every connection has ended and every timer has run out.
  std::size_t activeTasks() const;

  // The relay's figures right now; any thread.
  RelayStats stats() const;

  struct Impl;

 private:
  friend std::unique_ptr<Relay> newRelay(const boost::asio::ip::tcp::endpoint&, std::string&, RelayOptions);
  explicit Relay(std::shared_ptr<Impl> impl);
  // The io_context and its threads live beside the shared state, not inside
  // it: pending coroutines keep the state alive, and destroying the
  // io_context is what releases them.
  struct Runtime;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<Runtime> rt_;
};

// Listens on `at` (IPv4: the per-address rules count IPv4 addresses) and
// starts accepting. On failure returns null and sets `err` to a one-line
// description of the listen error: "listen tcp 0.0.0.0:8756: bind: <reason>".
std::unique_ptr<Relay> newRelay(const boost::asio::ip::tcp::endpoint& at, std::string& err,
                                RelayOptions options = {});

}  // namespace morvek::relay
