// The loopback HTTP server of a desktop instance: one listener on
// 127.0.0.1 with a port the system chooses, a coroutine per connection on the
// instance's network threads, `route` as the only handler. Connections from
// another account of this computer are closed as they are accepted, where
// the system tells whose they are; room is kept for the cookie holder's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/app.hpp"

namespace morvek::ui {

class server {
 public:
  // Opens the listener and starts serving on `app.executor()`; the error
  // text when the listener cannot be opened (then nothing runs). `app` must
  // outlive the server's tasks: its network threads run them.
  static std::shared_ptr<server> start(app::App& app, app::Error& err);

  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // http://127.0.0.1:<port>/
  std::string url() const;
  // The page's address with a fresh one-time launch secret: the first
  // request for it gets the access cookie. Any thread.
  std::string launchURL();
  // Requests refused as coming from another origin or not declared as JSON.
  std::uint64_t refusedRequests() const;
  // Connections refused as coming from another account of this computer.
  std::uint64_t refusedConnections() const;
  unsigned short port() const { return port_; }

  // Closes the listener and every open connection, which ends every open
  // request (frame and event-stream waits at once), then waits a moment for
  // the connections' tasks to end. Any number of calls, from any thread but
  // the instance's network threads.
  void close();

  // Connections whose task is still running.
  std::size_t openConnections() const;

  struct state;

 private:
  explicit server(std::shared_ptr<state> s, unsigned short port)
      : state_(std::move(s)), port_(port) {}
  std::shared_ptr<state> state_;
  unsigned short port_;
};

// `serveUI` for `run`: starts the server and fills `out` with its URL and
// its close operation.
app::Error serveUI(app::App& app, app::uiServer& out);

}  // namespace morvek::ui
