// A stand-in for Edge or Chrome in the window tests. It writes its arguments,
// one a line, to the file named by MORVEK_FAKE_BROWSER_RECORD, and a line
// "profile-exists" when the folder of its --user-data-dir= argument exists;
// then it sleeps MORVEK_FAKE_BROWSER_MS milliseconds and exits with
// MORVEK_FAKE_BROWSER_EXIT.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

int numberFrom(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* record = std::getenv("MORVEK_FAKE_BROWSER_RECORD")) {
    std::ofstream out(record, std::ios::binary);
    bool profileExists = false;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      out << arg << '\n';
      constexpr std::string_view kProfile = "--user-data-dir=";
      if (arg.starts_with(kProfile)) {
        std::error_code ec;
        profileExists = std::filesystem::is_directory(std::string(arg.substr(kProfile.size())), ec);
      }
    }
    if (profileExists) out << "profile-exists\n";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(numberFrom("MORVEK_FAKE_BROWSER_MS")));
  return numberFrom("MORVEK_FAKE_BROWSER_EXIT");
}
