/*
 * Gives the helpers their POSIX form: the browser search is steered through PATH, and the fake
 * browser is found next to the running executable.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "window_test_support.hpp"

namespace morvek::testing {

void setEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::string fakeBrowserProgram() {
  // The link is read for the executable's real place, so the working directory does not matter.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_browser").string();
}

std::string useCandidateUnder(const std::string& root) {
  setEnv("PATH", root + "/bin");
  return root + "/bin/microsoft-edge";
}

void clearCandidates() { setEnv("PATH", ""); }

void installBrokenBrowser(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes with this statement. The file is then made executable, so a start
  // fails on the missing interpreter and not on permissions.
  std::ofstream(path) << "#!/nonexistent/interpreter\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

bool linkFolder(const std::string& link, const std::string& target) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

void backdate(const std::string& path, std::chrono::hours age) {
  const auto then = std::chrono::system_clock::now() - age;
  // Access and modification time get the same whole second; AT_SYMLINK_NOFOLLOW stamps a link
  // itself, not its target.
  const timespec times[2] = {
      {std::chrono::system_clock::to_time_t(then), 0},
      {std::chrono::system_clock::to_time_t(then), 0},
  };
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace morvek::testing
