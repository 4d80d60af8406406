// The desktop start-up: everything `main` does when it is not a console relay.
#pragma once

#include "app/app.hpp"

namespace morvek::app {

// The log to its file, the single-instance test, the instance record, then
// `run` until the window closes (SIGTERM and SIGINT close it through
// `parts.closeWindow`). Returns the process exit status: 0 after a
// normal close; 1 after a failure, which is logged ("keluar:") and shown in a
// box titled "Morvek Remote".
int desktopMain(const runParts& parts = {});

}  // namespace morvek::app
