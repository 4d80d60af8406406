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

std::string fileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) url.push_back('/');
  for (const char ch : path) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\\') {
      url.push_back('/');
    } else if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
               std::string_view("-._~/:").find(ch) != std::string_view::npos) {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(kHex[b >> 4]);
      url.push_back(kHex[b & 15]);
    }
  }
  return url;
}

Outcome<std::string> writeLauncher(const std::string& profile, unsigned n, const std::string& url) {
  // The launch URL is the program's own (http://127.0.0.1:<port>/?launch=
  // and hexadecimal digits): nothing in it needs escaping in an attribute,
  // but nothing else is let in either.
  for (const char ch : url) {
    if (ch == '"' || ch == '<' || ch == '>' || ch == '&' || ch == '\'' ||
        static_cast<unsigned char>(ch) < 0x21) {
      return {{}, errString("launcher: unexpected address")};
    }
  }
  const std::string name = "launch-" + std::to_string(n) + ".html";
  const std::string path = joinPath(profile, name);
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"
      "<title>Morvek Remote</title></head><body></body></html>\n";
  if (auto err = replaceFile(joinPath(profile, name + ".tmp"), path, page)) {
    return {{}, errString("launcher: " + *err)};
  }
  return {path, std::nullopt};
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
