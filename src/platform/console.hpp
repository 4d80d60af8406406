// Console relay mode's view of the operating system.
#pragma once

#include <ctime>
#include <vector>

namespace morvek::platform {

// Gives the process a console to print to and points standard output,
// standard error and the log at it. Failures are ignored: the relay runs on,
// unseen.
void openConsole();

// For a short message printed before exiting (--help, --version): where
// standard output goes nowhere (a windowed program started from a console),
// points it and standard error at the console of the parent process, if it
// has one. Output that was redirected is left where it goes.
void attachParentConsole();

// The signals that end console mode: the console's interrupt (Ctrl+C, and
// Ctrl+Break where the console has it) and the system's polite termination.
std::vector<int> interruptSignals();

// Lets the process hold as many open sockets as the system allows: a public
// relay keeps one per registered host.
void raiseOpenFileLimit();

// Makes freed memory blocks of 128 KiB and more go back to the system at
// once, so that the relay's footprint falls back after a burst of large
// payloads. Nothing where the allocator cannot be told (it then keeps what it
// keeps).
void returnLargeFreesToSystem();

// `t` as local calendar time, for the console's time stamps. Thread-safe.
std::tm localTime(std::time_t t);

}  // namespace morvek::platform
