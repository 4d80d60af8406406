// A relay's path as a test plays it: a loopback TCP proxy that passes whole
// messages between its clients and a target, records each one, and lets the
// test change, drop or add messages on the way (as anyone between a partner
// and its relay could).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/framing.hpp"

namespace morvek::test {

class FrameProxy {
 public:
  // up: from a client towards the target; down: from the target back.
  enum class Dir { up, down };
  struct Seen {
    Dir dir;
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
  };
  // What goes on in place of one message: the message itself, a changed one,
  // or nothing. Called on the proxy's thread.
  using Filter = std::function<std::optional<Seen>(const Seen&)>;

  explicit FrameProxy(boost::asio::ip::tcp::endpoint target, Filter filter = {});
  ~FrameProxy();
  FrameProxy(const FrameProxy&) = delete;
  FrameProxy& operator=(const FrameProxy&) = delete;

  // "127.0.0.1:<port>"
  std::string addr() const;
  // Every message that reached the proxy so far, as it arrived.
  std::vector<Seen> seen();
  // Sends a message of the proxy's own on every open connection, in `dir`.
  void inject(Dir dir, std::uint8_t kind, std::vector<std::uint8_t> payload);

 private:
  struct pair;
  void acceptNext();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint target_;
  Filter filter_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex m_;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<pair>> pairs_;
  std::thread thread_;
};

}  // namespace morvek::test
