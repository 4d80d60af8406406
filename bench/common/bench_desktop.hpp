// What the desktop benchmarks share: clocks, another process's CPU time, and
// a desktop-like picture painted on an X display.
#pragma once

#include <sys/types.h>
#include <time.h>

struct _XDisplay;

namespace morvek::bench {

// A clock's time in milliseconds.
double nowMs(clockid_t clock);

// CPU time (user + system) of another process, in milliseconds.
double processCpuMs(pid_t pid);

// A desktop on the display's whole width x height: a gradient wallpaper, a
// task bar, a few windows with title bars, borders and lines of text, and an
// icon column.
void paintDesktop(_XDisplay* d, int width, int height);

}  // namespace morvek::bench
