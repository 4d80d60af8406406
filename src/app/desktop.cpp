#include "app/desktop.hpp"

#include "platform/instance_lock.hpp"
#include "platform/log.hpp"
#include "platform/msgbox.hpp"

namespace morvek::app {

int desktopMain(const runParts& parts) {
  platform::setupLog();
  const bool primary = platform::acquirePrimary();
  const auto app = newApp(primary);
  if (const Error err = app->run(parts)) {
    platform::logLine({"keluar:", *err});
    platform::msgbox("Morvek Remote", *err);
    return 1;
  }
  return 0;
}

}  // namespace morvek::app
