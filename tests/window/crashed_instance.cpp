// Stands in for an instance that crashed with its browser open: makes a
// profile folder the way the browser fallback does, in the folder given as
// the one argument, and ends without removing it. Exits with 0 when the
// folder was made.

#include "platform/browser.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return morvek::platform::makeProfileFolder(argv[1]).ok() ? 0 : 1;
}
