/*
 * Builds a log line completely in memory, so that a writer can output it in one piece.
 */
#include <cstdio>

#include "platform/log.hpp"

namespace morvek::platform {

std::string formatLogLine(const LocalTime& t, std::initializer_list<std::string_view> parts) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string line(stamp);
  for (std::string_view part : parts) {
    line.push_back(' ');
    // Each break character is replaced separately, so "a\r\nb" becomes "a", two spaces, "b".
    for (char c : part) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  line.push_back('\n');
  return line;
}

}  // namespace morvek::platform
