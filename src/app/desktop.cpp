#include "app/desktop.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "platform/instance_lock.hpp"
#include "platform/log.hpp"
#include "platform/msgbox.hpp"

namespace morvek::app {

int desktopMain(const runParts& parts) {
  platform::setupLog();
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

  if (const Error err = app->run(parts)) {
    platform::logLine({"keluar:", *err});
    platform::msgbox("Morvek Remote", *err);
    return 1;
  }
  return 0;
}

}  // namespace morvek::app
