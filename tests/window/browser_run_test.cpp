// The browser fallback with a fake browser that records its command line:
// the arguments, the 2-second rule, the profile folder's life, the texts of
// each failure, and closing it from another thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_folder.hpp"
#include "platform/browser.hpp"
#include "platform/window.hpp"
#include "window_test_support.hpp"

namespace morvek::platform {
namespace {

using testing::TempFolder;

constexpr const char* kUrl = "http://127.0.0.1:4242/";

// The variables the browser search reads, put back after each test.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (const char* name : {"PATH", "ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA",
                             "MORVEK_FAKE_BROWSER_RECORD", "MORVEK_FAKE_BROWSER_MS",
                             "MORVEK_FAKE_BROWSER_EXIT"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        testing::setEnv(name, *value);
      } else {
        testing::unsetEnv(name);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class BrowserRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appFolder_ = joinPath(root_.path(), "app");
    std::filesystem::create_directories(appFolder_);
    record_ = joinPath(root_.path(), "record.txt");
    testing::setEnv("MORVEK_FAKE_BROWSER_RECORD", record_);
  }

  // The fake browser as the one candidate, living `ms` and exiting with
  // `code`.
  std::string installBrowser(int ms, int code) {
    const std::string program = testing::useCandidateUnder(root_.path());
    testing::installFakeBrowser(program);
    testing::setEnv("MORVEK_FAKE_BROWSER_MS", std::to_string(ms));
    testing::setEnv("MORVEK_FAKE_BROWSER_EXIT", std::to_string(code));
    return program;
  }

  std::optional<WindowFailure> run() {
    return runBrowser(kUrl, appFolder_, [this](std::initializer_list<std::string_view> parts) {
      std::string line;
      for (auto p : parts) {
        if (!line.empty()) line += ' ';
        line += p;
      }
      logged_.push_back(line);
    });
  }

  SavedEnvironment environment_;
  TempFolder root_;
  std::string appFolder_;
  std::string record_;
  std::vector<std::string> logged_;
};

struct RuleCase {
  const char* name;
  int lifeMs;
  int exitCode;
  std::optional<std::string> text;  // nothing: a normal end
  std::string cause;
};

class BrowserRuleTest : public BrowserRunTest, public ::testing::WithParamInterface<RuleCase> {};

// The browser gets the ten arguments with a fresh owner-only "ui-" profile in
// the application folder, which is gone afterwards; how long it lived and how
// it ended decide the result.
TEST_P(BrowserRuleTest, TwoSecondRuleDecidesTheResult) {
  const RuleCase& c = GetParam();
  const std::string program = installBrowser(c.lifeMs, c.exitCode);

  const auto result = run();

  if (c.text) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, *c.text);
    EXPECT_EQ(result->cause, c.cause);
  } else {
    EXPECT_FALSE(result.has_value()) << result->text;
  }
  EXPECT_EQ(logged_, std::vector<std::string>{"browser " + program});
  const auto lines = testing::readLines(record_);
  ASSERT_EQ(lines.size(), 12u);
  const std::string prefix = "--user-data-dir=";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u);
  const std::string profile = lines[0].substr(prefix.size());
  EXPECT_EQ(std::filesystem::path(profile).parent_path(), std::filesystem::path(appFolder_));
  EXPECT_EQ(std::filesystem::path(profile).filename().string().rfind("ui-", 0), 0u);
  const std::vector<std::string> expected{
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-extensions",
      "--disable-features=Translate",
      "--hide-crash-restore-bubble",
      "--noerrdialogs",
      "--window-size=1100,760",
      // Only the launcher's name; the address with its secret is in the
      // file, which is there when the browser starts.
      "--app=" + fileURL(joinPath(profile, "launch-1.html")),
      "profile-exists",
      std::string("launcher-to ") + kUrl,
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(testing::profileFolders(appFolder_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lives, BrowserRuleTest,
    ::testing::Values(RuleCase{"LongLifeEndsNormally", 2300, 0, std::nullopt, ""},
                      RuleCase{"LongLifeWithFailureStatusEndsNormally", 2300, 3, std::nullopt, ""},
                      RuleCase{"QuickCleanExitIsClosedAtOnce", 0, 0,
                               "jendela aplikasi langsung tertutup. Coba jalankan lagi.", ""},
                      RuleCase{"QuickFailureExitFailsToOpen", 0, 1,
                               "jendela aplikasi gagal dibuka: exit status 1", "exit status 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrowserRunTest, NoBrowserGivesTheNotFoundTextAndMakesNoProfile) {
  testing::clearCandidates();
  const auto result = run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text,
            "Microsoft Edge atau Google Chrome tidak ditemukan. Salah satunya perlu terpasang untuk "
            "membuka jendela Morvek Remote.");
  EXPECT_TRUE(logged_.empty());
  EXPECT_TRUE(testing::profileFolders(appFolder_).empty());
}

// The profile folder's own error comes back unchanged, and nothing starts.
TEST_F(BrowserRunTest, ProfileThatCannotBeMadeIsTheError) {
  installBrowser(0, 0);
  const std::string notAFolder = joinPath(root_.path(), "file");
  std::ofstream(notAFolder) << "x";
  appFolder_ = notAFolder;

  const auto result = run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text.rfind("mkdir " + joinPath(notAFolder, "ui-"), 0), 0u) << result->text;
  EXPECT_TRUE(logged_.empty());
  EXPECT_TRUE(testing::readLines(record_).empty());
}

TEST_F(BrowserRunTest, ProgramThatCannotStartGivesTheStartError) {
  const std::string program = testing::useCandidateUnder(root_.path());
  testing::installBrokenBrowser(program);

  const auto result = run();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->cause.empty());
  EXPECT_EQ(result->text, "gagal membuka jendela: " + result->cause);
  EXPECT_EQ(logged_, std::vector<std::string>{"browser " + program});
  EXPECT_TRUE(testing::profileFolders(appFolder_).empty());
}

// closeWindow from another thread ends the browser at once and counts as a
// normal end, however soon it comes; one asked before the browser started
// closes it as soon as it starts.
TEST_F(BrowserRunTest, CloseWindowEndsTheBrowserNormally) {
  installBrowser(20000, 0);
  std::thread closer([this] {
    while (testing::readLines(record_).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    closeWindow();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = run();
  closer.join();
  EXPECT_FALSE(result.has_value()) << result->text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_TRUE(testing::profileFolders(appFolder_).empty());

  closeWindow();
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(run().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(15));
  EXPECT_TRUE(testing::profileFolders(appFolder_).empty());
}

// The launcher goes once the way in was used; a renewed way in is a second
// launcher the browser is started on once more, with the same profile. Both
// browsers end with the window.
TEST_F(BrowserRunTest, LaunchersGoOnceUsedAndARenewalStartsTheBrowserAgain) {
  installBrowser(20000, 0);
  const std::string fresh = "http://127.0.0.1:4242/?launch=0123456789abcdef0123456789abcdef";
  std::vector<std::string> first, second;
  bool firstGone = false;
  std::thread user([&] {
    // The record of the browser whose launcher leads to `to`, once it is
    // whole; what there is after 20 s otherwise.
    const auto waitFor = [this](const std::string& to) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (;;) {
        auto lines = testing::readLines(record_);
        if ((lines.size() == 12 && lines[11] == "launcher-to " + to) ||
            std::chrono::steady_clock::now() > end) {
          return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    first = waitFor(kUrl);
    const std::string profile = first[0].substr(std::string_view("--user-data-dir=").size());
    windowEntryUsed();
    firstGone = !std::filesystem::exists(joinPath(profile, "launch-1.html"));
    renewWindowEntry(fresh);
    second = waitFor(fresh);
    closeWindow();
  });
  const auto result = run();
  user.join();
  EXPECT_FALSE(result.has_value()) << result->text;
  EXPECT_TRUE(firstGone);
  ASSERT_EQ(first.size(), 12u);
  ASSERT_EQ(second.size(), 12u);
  EXPECT_EQ(second[0], first[0]);
  EXPECT_NE(first[9].find("launch-1.html"), std::string::npos);
  EXPECT_NE(second[9].find("launch-2.html"), std::string::npos);
  EXPECT_EQ(first[11], std::string("launcher-to ") + kUrl);
  EXPECT_EQ(second[11], "launcher-to " + fresh);
  EXPECT_TRUE(testing::profileFolders(appFolder_).empty());
}

// At its start the fallback removes the profile folders that crashed runs
// left behind, and only those: a folder whose recorded owner has ended or
// whose owner's id now belongs to a later process, or one without a record
// that has not changed for more than a day. Nothing is followed out of the
// application folder through a link, at the top or inside a removed folder.
TEST_F(BrowserRunTest, ProfilesOfEndedRunsAreSweptAtStart) {
  namespace fs = std::filesystem;
  installBrowser(0, 0);
  const auto profile = [this](const std::string& name) { return joinPath(appFolder_, name); };
  // What the links point at: without an owner record, unchanged for days.
  const std::string outside = joinPath(root_.path(), "outside");
  fs::create_directories(outside);
  std::ofstream(joinPath(outside, "keep")) << "x";
  testing::backdate(outside, std::chrono::hours(72));

  std::optional<errString> err;
  auto crashed = BrowserProcess::start(testing::crashedInstanceProgram(), {appFolder_}, err);
  ASSERT_TRUE(crashed) << err->Error();
  ASSERT_FALSE(crashed->wait().has_value());
  const auto leftBehind = testing::profileFolders(appFolder_);
  ASSERT_EQ(leftBehind.size(), 1u);
  // Under Wine no link can be made, and those steps are left out.
  const bool links = testing::linkFolder(joinPath(profile(leftBehind[0]), "escape"), outside);

  const auto own = makeProfileFolder(appFolder_);
  ASSERT_TRUE(own.ok());
  const std::string running = std::filesystem::path(own.value).filename().string();

  const ProcessStamp self = currentProcess();
  fs::create_directory(profile("ui-reused"));
  ASSERT_TRUE(recordProfileOwner(profile("ui-reused"), {self.pid, self.started + 1}));
  for (const char* name : {"ui-old", "ui-new", "ui-garbled", "old"}) fs::create_directory(profile(name));
  std::ofstream(joinPath(profile("ui-garbled"), "morvek-owner")) << "not a record";
  for (const char* name : {"ui-old", "ui-garbled", "old"}) {
    testing::backdate(profile(name), std::chrono::hours(25));
  }
  if (links) ASSERT_TRUE(testing::linkFolder(profile("ui-link"), outside));

  run();

  auto left = testing::profileFolders(appFolder_);
  std::sort(left.begin(), left.end());
  auto expected = std::vector<std::string>{running, "ui-new"};
  if (links) expected.push_back("ui-link");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::is_directory(profile("old")));
  EXPECT_TRUE(fs::exists(joinPath(outside, "keep")));
  if (links) EXPECT_TRUE(fs::exists(joinPath(profile("ui-link"), "keep")));
}

}  // namespace
}  // namespace morvek::platform
