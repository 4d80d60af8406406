// A stand-in for Edge or Chrome in the window tests. It writes its arguments,
// one a line, to the file named by MORVEK_FAKE_BROWSER_RECORD, and a line
// "profile-exists" when the folder of its --user-data-dir= argument exists,
// and, for an --app= argument that is a file:// URL, "launcher-to " and the
// address the file sends the browser on to (or "launcher-missing"); then it
// sleeps MORVEK_FAKE_BROWSER_MS milliseconds and exits with
// MORVEK_FAKE_BROWSER_EXIT.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace {

int numberFrom(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

// The file a file:// URL names: percent escapes decoded, and on Windows the
// "/" before a drive letter dropped.
std::string pathOfFileURL(std::string_view url) {
  url.remove_prefix(std::string_view("file://").size());
  if (url.size() >= 3 && url[0] == '/' && url[2] == ':') url.remove_prefix(1);
  std::string path;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      path.push_back(static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(url[i]);
    }
  }
  return path;
}

// What the launcher page's refresh names.
std::string launcherLine(std::string_view url) {
  std::ifstream in(pathOfFileURL(url), std::ios::binary);
  if (!in) return "launcher-missing";
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = page.find("url=");
  const auto end = at == std::string::npos ? at : page.find('"', at);
  if (end == std::string::npos) return "launcher-garbled";
  return "launcher-to " + page.substr(at + 4, end - at - 4);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* record = std::getenv("MORVEK_FAKE_BROWSER_RECORD")) {
    std::ofstream out(record, std::ios::binary);
    bool profileExists = false;
    std::string launcher;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      out << arg << '\n';
      constexpr std::string_view kProfile = "--user-data-dir=";
      if (arg.starts_with(kProfile)) {
        std::error_code ec;
        profileExists = std::filesystem::is_directory(std::string(arg.substr(kProfile.size())), ec);
      }
      constexpr std::string_view kFileApp = "--app=file://";
      if (arg.starts_with(kFileApp)) launcher = launcherLine(arg.substr(6));
    }
    if (profileExists) out << "profile-exists\n";
    if (!launcher.empty()) out << launcher << '\n';
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(numberFrom("MORVEK_FAKE_BROWSER_MS")));
  return numberFrom("MORVEK_FAKE_BROWSER_EXIT");
}
