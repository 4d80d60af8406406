/*
 * Builds the test helpers that std::filesystem can serve alone; the parts that differ by system,
 * such as fakeBrowserProgram, are called from here and defined per platform.
 */
#include "window_test_support.hpp"

#include <filesystem>
#include <fstream>
#include <random>

namespace morvek::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::random_device random;
  for (;;) {
    const fs::path p = fs::temp_directory_path() / ("morvek-window-" + std::to_string(random()));
    // False means a folder of that name exists, so another number is drawn; other failures throw
    // and so end the loop.
    if (fs::create_directory(p)) {
      path_ = p.string();
      return;
    }
  }
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

void installFakeBrowser(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(fakeBrowserProgram(), path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::string crashedInstanceProgram() {
  fs::path program = fakeBrowserProgram();
  // Keeping the extension turns fake_browser.exe into crashed_instance.exe, and fake_browser into
  // crashed_instance.
  return program.replace_filename("crashed_instance" + program.extension().string()).string();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> profileFolders(const std::string& folder) {
  std::vector<std::string> names;
  // With an error code, a folder that cannot be opened yields no entries instead of throwing, so
  // the result is empty.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ui-", 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace morvek::testing
