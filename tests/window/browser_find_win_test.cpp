// The browser search on Windows: six candidates in their fixed order under
// three program folders given by environment variables.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/browser.hpp"
#include "platform/window.hpp"
#include "window_test_support.hpp"

namespace morvek::platform {
namespace {

namespace fs = std::filesystem;

// Path below a program folder, used both to install the fake browser and to build the expected
// result, so the two cannot differ.
constexpr const char* kEdge = "Microsoft\\Edge\\Application\\msedge.exe";
constexpr const char* kChrome = "Google\\Chrome\\Application\\chrome.exe";

// Each variable points at its own folder under the root, or is empty.
struct Variables {
  // False sets the first two variables to an empty string but removes LOCALAPPDATA altogether, so
  // the cases cover both an empty and an unset variable.
  bool x86 = true, programFiles = true, localAppData = true;
};

struct Install {
  // Names a folder under the root whether or not its variable points there, so a browser can be
  // installed where the search must not find it.
  const char* folder;  // "x86", "pf" or "local"; "." for the current folder
  const char* relative;
  bool asFolder = false;
};

struct FindCase {
  const char* name;
  Variables variables;
  std::vector<Install> installed;
  const char* found;  // folder then relative path; empty: not found
};

class BrowserFindTest : public ::testing::TestWithParam<FindCase> {
 protected:
  void SetUp() override {
    for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one that is set but empty, so that
      // TearDown can restore either state.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    savedCwd_ = fs::current_path();
  }
  void TearDown() override {
    // Must list the same names in the same order as SetUp, since saved_ is matched to them by
    // index alone.
    const char* names[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
    for (int i = 0; i < 3; ++i) {
      if (saved_[i]) {
        testing::setEnv(names[i], *saved_[i]);
      } else {
        testing::unsetEnv(names[i]);
      }
    }
    fs::current_path(savedCwd_);
  }

  testing::TempFolder root_;
  // One value per variable. It starts empty for each test because the fixture is built anew each
  // time.
  std::vector<std::optional<std::string>> saved_;
  fs::path savedCwd_;
};

TEST_P(BrowserFindTest, FirstExistingCandidateInTableOrder) {
  const FindCase& c = GetParam();
  const std::string root = root_.path();
  for (const Install& i : c.installed) {
    const std::string path = root + "\\" + i.folder + "\\" + i.relative;
    // A directory named msedge.exe exists as a path but is no program, so the search has to check
    // more than existence.
    if (i.asFolder) {
      fs::create_directories(path);
    } else {
      testing::installFakeBrowser(path);
    }
  }
  testing::setEnv("ProgramFiles(x86)", c.variables.x86 ? root + "\\x86" : "");
  testing::setEnv("ProgramFiles", c.variables.programFiles ? root + "\\pf" : "");
  if (c.variables.localAppData) {
    testing::setEnv("LOCALAPPDATA", root + "\\local");
  } else {
    testing::unsetEnv("LOCALAPPDATA");
  }
  // A candidate of an empty variable would be looked up from here.
  fs::current_path(root + "\\.");

  const auto result = findBrowser();
  if (*c.found) {
    EXPECT_TRUE(result.ok()) << result.err->Error();
    EXPECT_EQ(result.value, root + "\\" + c.found);
  } else {
    // Stops the test here if a browser was found, since err is read on the next line.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.err->Error(), kBrowserNotFound);
  }
}

std::string at(const char* folder, const char* relative) {
  return std::string(folder) + "\\" + relative;
}

// The cases keep only the c_str() pointers, so these strings must live as long as the cases do; a
// temporary from at() would leave them dangling. This one holds
// x86\Microsoft\Edge\Application\msedge.exe, to which the test adds the root in front.
const std::string kX86Edge = at("x86", kEdge);
const std::string kPfEdge = at("pf", kEdge);
const std::string kLocalEdge = at("local", kEdge);
const std::string kPfChrome = at("pf", kChrome);
const std::string kX86Chrome = at("x86", kChrome);
const std::string kLocalChrome = at("local", kChrome);

// Cases with two installed browsers pin the order pair by pair: the x86 Edge before the pf one,
// the user's Edge before the pf Chrome, then Chrome in pf, x86 and local. With the x86 variable
// empty, Edge lies both in the x86 folder and in the current folder, yet the pf Chrome is
// expected, so neither Edge may be reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserFindTest,
    ::testing::Values(
        FindCase{"EdgeInBothProgramFoldersTakesThe32BitOne", {},
                 {{"pf", kEdge}, {"x86", kEdge}}, kX86Edge.c_str()},
        FindCase{"EdgeOfTheUserBeforeAnyChrome", {},
                 {{"local", kEdge}, {"pf", kChrome}}, kLocalEdge.c_str()},
        FindCase{"OnlyChromeUnderLocalAppData", {}, {{"local", kChrome}}, kLocalChrome.c_str()},
        FindCase{"ChromeInBothProgramFoldersTakesThe64BitOne", {},
                 {{"x86", kChrome}, {"pf", kChrome}}, kPfChrome.c_str()},
        FindCase{"ChromeIn32BitFolderBeforeTheUsersOne", {},
                 {{"local", kChrome}, {"x86", kChrome}}, kX86Chrome.c_str()},
        FindCase{"CandidateThatIsAFolderIsSkipped", {},
                 {{"x86", kEdge, true}, {"pf", kEdge}}, kPfEdge.c_str()},
        FindCase{"EmptyVariableSkipsItsCandidatesAndNoRelativePathIsTried",
                 {false, true, true}, {{"x86", kEdge}, {".", kEdge}, {"pf", kChrome}},
                 kPfChrome.c_str()},
        FindCase{"UnsetVariableIsSkipped", {true, true, false}, {{"local", kEdge}}, ""},
        FindCase{"NothingInstalled", {}, {}, ""},
        FindCase{"AllVariablesEmpty", {false, false, false}, {{".", kEdge}, {".", kChrome}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvek::platform
