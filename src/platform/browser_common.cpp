#include "platform/browser.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include "platform/app_folder.hpp"
#include "platform/files.hpp"

namespace morvek::platform {

namespace {

// The owner record in a profile folder: "<pid> <started>\n". The browser
// keeps its own files beside it and never looks at this one.
constexpr std::string_view kOwnerFile = "morvek-owner";
constexpr std::size_t kOwnerRecordLimit = 64;

// A folder without an owner record was made by a version that did not write
// one, or by a run that is still between making the folder and writing the
// record. Either may still be in use, and nothing tells which, except that a
// browser at work keeps changing the top of its profile (it rewrites its
// "Local State" file there by replacing it). A day without any change means
// no browser uses it; an older version's run lasting longer with a browser
// that idle is not worth guarding against, while sweeping within minutes
// would risk the folder of a run just starting.
constexpr auto kUnownedProfileAge = std::chrono::hours(24);

std::optional<ProcessStamp> parseOwner(std::string_view text) {
  ProcessStamp owner;
  const char* end = text.data() + text.size();
  const auto pid = std::from_chars(text.data(), end, owner.pid);
  if (pid.ec != std::errc() || pid.ptr == end || *pid.ptr != ' ') return std::nullopt;
  const auto started = std::from_chars(pid.ptr + 1, end, owner.started);
  if (started.ec != std::errc() || std::string_view(started.ptr, end - started.ptr) != "\n") {
    return std::nullopt;
  }
  return owner;
}

bool abandoned(const ProfileFolder& folder, std::chrono::system_clock::time_point now) {
  std::string text;
  if (!readSmallFile(joinPath(folder.path, kOwnerFile), kOwnerRecordLimit, text)) {
    if (const auto owner = parseOwner(text)) return !processRunning(*owner);
  }
  return now - folder.changed >= kUnownedProfileAge;
}

}  // namespace

std::vector<std::string> browserArguments(const std::string& profile, const std::string& url) {
  return {
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-extensions",
      "--disable-features=Translate",
      "--hide-crash-restore-bubble",
      "--noerrdialogs",
      "--window-size=1100,760",
      "--app=" + url,
  };
}

bool recordProfileOwner(const std::string& profile, const ProcessStamp& owner) {
  const std::string path = joinPath(profile, kOwnerFile);
  const std::string text = std::to_string(owner.pid) + ' ' + std::to_string(owner.started) + '\n';
  return !replaceFile(path + ".tmp", path, text);
}

// A browser still running on the profile of an instance that crashed loses
// it here; it shows the page of a server that is gone, so nothing of worth.
void sweepStaleProfiles(const std::string& parent) {
  const auto now = std::chrono::system_clock::now();
  for (const ProfileFolder& folder : listProfileFolders(parent)) {
    if (abandoned(folder, now)) removeTree(folder.path);
  }
}

}  // namespace morvek::platform
