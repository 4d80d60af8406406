#include "app/desktop.hpp"

#include <csignal>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "app/config.hpp"
#include "platform/identity.hpp"
#include "platform/instance_lock.hpp"
#include "platform/log.hpp"
#include "platform/msgbox.hpp"

namespace morvek::app {

int desktopMain(const runParts& parts) {
  platform::setupLog();
  const auto fail = [](const std::string& err) {
    platform::logLine({"keluar:", err});
    platform::msgbox("Morvek Remote", err);
    return 1;
  };
  // Without a working random source the ID, password and page token would
  // be guessable: the instance does not start.
  if (const auto err = checkRandomSource(platform::randomBytes)) return fail(*err);
  const bool primary = platform::acquirePrimary();
  const auto app = newApp(primary);

  // The system asking the instance to end (SIGTERM when a desktop session
  // logs out, SIGINT from a terminal) closes the window, which takes the
  // same orderly way out as the user closing it: a viewer session ends with
  // "bye" and the exit status is 0. Asked before the window is up, it closes
  // as soon as it opens. Later signals of the two find no waiter and are
  // ignored. Declared after `app`, so it goes before the instance's threads.
  asio::signal_set quit(app->executor(), SIGINT, SIGTERM);
  quit.async_wait([close = parts.closeWindow](const error_code& ec, int) {
    if (!ec && close) close();
  });

  if (const Error err = app->run(parts)) return fail(*err);
  return 0;
}

}  // namespace morvek::app
