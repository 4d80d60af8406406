// The one process-wide log.
//
// Until `setupLog` runs, lines go to standard error (the console in console
// mode). A line is the local date and time and the message:
//   2025/01/31 14:05:09 simpan config: open ...: permission denied
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morvek::platform {

// Points the log at "app.log" in the application folder: opened for
// appending, made owner-only when it is new, never truncated, rotated or
// closed. When the file cannot be opened the log keeps its destination.
void setupLog();

// Writes one line: the parts joined by single spaces, after the local date
// and time. A line break inside a part is written as a space, so one call
// is always one line. Lines from several threads, and from several processes
// appending to the same file, never mix.
void logLine(std::initializer_list<std::string_view> parts);

// Counts one more occurrence of something that can repeat without end (a
// peer sending what it must not, say) and returns its number when that
// occurrence is worth a log line: the first and every hundredth. Any thread.
inline std::uint64_t sparseCount(std::atomic<std::uint64_t>& count) {
  const auto n = count.fetch_add(1) + 1;
  return n == 1 || n % 100 == 0 ? n : 0;
}

// The text of one line, with its line feed, for the given local time.
struct LocalTime {
  int year, month, day, hour, minute, second;
};
std::string formatLogLine(const LocalTime& t, std::initializer_list<std::string_view> parts);

}  // namespace morvek::platform
