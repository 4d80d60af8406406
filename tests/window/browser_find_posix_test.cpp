// The browser search on Linux: Edge, Chrome and Chromium by their common
// names on PATH, in that order, as executable files in absolute folders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/browser.hpp"
#include "platform/window.hpp"
#include "window_test_support.hpp"

namespace morvek::platform {
namespace {

namespace fs = std::filesystem;

// What the test puts at an entry's path: a runnable fake browser, a directory bearing the
// browser's name, or the fake browser with its execute bits taken away.
enum class Kind { program, folder, notExecutable };

struct Entry {
  const char* dir;  // a folder of PATH: "a" or "b"
  const char* name;
  Kind kind = Kind::program;
};

struct FindCase {
  const char* name;
  std::vector<Entry> installed;
  // Every "@" is replaced, and an entry without one stays relative to the root, which is the
  // current folder during the search.
  const char* path;   // PATH, with "@" for the temporary root
  const char* found;  // relative to the root; empty: not found
};

class BrowserFindTest : public ::testing::TestWithParam<FindCase> {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    savedPath_ = p ? p : "";
    savedCwd_ = fs::current_path();
  }
  void TearDown() override {
    testing::setEnv("PATH", savedPath_);
    // Runs before root_ is destroyed, so the process is not left standing in the temporary folder.
    fs::current_path(savedCwd_);
  }

  testing::TempFolder root_;
  std::string savedPath_;
  fs::path savedCwd_;
};

TEST_P(BrowserFindTest, FirstCandidateThatIsAnExecutableFile) {
  const FindCase& c = GetParam();
  for (const Entry& e : c.installed) {
    const std::string path = root_.path() + "/" + e.dir + "/" + e.name;
    if (e.kind == Kind::folder) {
      fs::create_directories(path);
      continue;
    }
    testing::installFakeBrowser(path);
    // fs::permissions replaces the whole mode by default, so group and others lose their execute
    // bits too.
    if (e.kind == Kind::notExecutable) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string pathVar = c.path;
  // Each round searches from the start again, so the loop ends only because the root's own path
  // holds no "@". With a root of /tmp/t, "@/a:@/b" becomes "/tmp/t/a:/tmp/t/b" after two rounds.
  for (auto at = pathVar.find('@'); at != std::string::npos; at = pathVar.find('@')) {
    pathVar.replace(at, 1, root_.path());
  }
  testing::setEnv("PATH", pathVar);
  // A relative entry would be looked up from here.
  fs::current_path(root_.path());

  const auto result = findBrowser();
  if (*c.found) {
    // The streamed part is evaluated only when the check fails, so err is not dereferenced on
    // success.
    EXPECT_TRUE(result.ok()) << result.err->Error();
    EXPECT_EQ(result.value, root_.path() + "/" + c.found);
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.err->Error(), kBrowserNotFound);
  }
}

// Each name becomes part of the test's name, so it must be unique and made of letters and digits.
// The first case has Chrome in the earlier folder and still expects Edge: the order of names
// outranks the order of folders. In ":a::." the entry "a" would lead to a/google-chrome from the
// current folder, so finding nothing shows that it was passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserFindTest,
    ::testing::Values(
        FindCase{"EdgeBeforeChromeWhateverThePathOrder",
                 {{"a", "google-chrome"}, {"b", "microsoft-edge"}}, "@/a:@/b", "b/microsoft-edge"},
        FindCase{"PlainNameBeforeStable",
                 {{"a", "microsoft-edge-stable"}, {"b", "microsoft-edge"}}, "@/a:@/b",
                 "b/microsoft-edge"},
        FindCase{"ChromeBeforeChromium", {{"a", "chromium"}, {"a", "google-chrome-stable"}},
                 "@/a", "a/google-chrome-stable"},
        FindCase{"ChromiumBrowserLast", {{"b", "chromium-browser"}}, "@/a:@/b",
                 "b/chromium-browser"},
        FindCase{"EarlierPathFolderWinsForOneName",
                 {{"a", "chromium"}, {"b", "chromium"}}, "@/b:@/a", "b/chromium"},
        FindCase{"FolderIsSkipped",
                 {{"a", "microsoft-edge", Kind::folder}, {"b", "google-chrome"}}, "@/a:@/b",
                 "b/google-chrome"},
        FindCase{"NotExecutableIsSkipped",
                 {{"a", "microsoft-edge", Kind::notExecutable}, {"a", "chromium"}}, "@/a",
                 "a/chromium"},
        FindCase{"EmptyAndRelativeEntriesAreNotSearched", {{"a", "google-chrome"}}, ":a::.", ""},
        FindCase{"NothingInstalled", {}, "@/a:@/b", ""},
        FindCase{"EmptyPath", {{"a", "google-chrome"}}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvek::platform
