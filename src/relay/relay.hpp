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

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/system/error_code.hpp>

namespace boost::asio {
class io_context;
}

namespace morvek::relay {

struct RelayOptions {
  // Threads serving connections; 0 means one per processor.
  unsigned threads = 0;
};

class Relay {
 public:
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Closes the relay if still open and waits for its threads to end.
  ~Relay();

  // The listener's local address, "0.0.0.0:8756" style.
  std::string Addr() const;
  // The listening port (useful when the relay was opened on port 0).
  unsigned short port() const;

  // Stops accepting and closes every connection without a message. Does not
  // wait for the connection tasks. Returns the result of closing the listener.
  boost::system::error_code Close();

  struct Impl;

 private:
  friend std::unique_ptr<Relay> newRelay(std::string_view, std::string&, RelayOptions);
  explicit Relay(std::shared_ptr<Impl> impl);
  // The io_context and its threads live beside the shared state, not inside
  // it: pending coroutines keep the state alive, and destroying the
  // io_context is what releases them.
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::vector<std::thread> threads_;
};

// Listens on `address` ("host:port", IPv4) and starts accepting. On failure
// returns null and sets `err` to a one-line description of the listen error.
std::unique_ptr<Relay> newRelay(std::string_view address, std::string& err,
                                RelayOptions options = {});

}  // namespace morvek::relay
