// The window on Windows, where WebView2 is not part of the build: the web
// view reports itself unavailable and the page opens in the fallback browser.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/app_folder.hpp"
#include "platform/window.hpp"
#include "window_test_support.hpp"

namespace morvek::platform {
namespace {

class WindowWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appFolder_ = joinPath(root_.path(), "app");
    std::filesystem::create_directories(appFolder_);
  }
  void TearDown() override { testing::clearCandidates(); }

  testing::TempFolder root_;
  std::string appFolder_;
  std::vector<std::string> logged_;
  WindowLog log_ = [this](std::initializer_list<std::string_view> parts) {
    std::string line;
    for (auto p : parts) {
      if (!line.empty()) line += ' ';
      line += p;
    }
    logged_.push_back(line);
  };
};

TEST_F(WindowWinTest, WebViewIsNotAvailableAndItsDataFolderIsMade) {
  EXPECT_FALSE(openWebView("http://127.0.0.1:1/", appFolder_, log_));
  EXPECT_EQ(logged_, std::vector<std::string>{"webview2 tidak tersedia"});
  EXPECT_TRUE(std::filesystem::is_directory(joinPath(appFolder_, "wv")));
}

TEST_F(WindowWinTest, DataFolderThatCannotBeMadeIsLogged) {
  const std::string file = joinPath(root_.path(), "file");
  std::ofstream(file) << "x";
  EXPECT_FALSE(openWebView("http://127.0.0.1:1/", file, log_));
  ASSERT_EQ(logged_.size(), 1u);
  // The folder named is the one that failed: the file, or "wv" under it.
  EXPECT_EQ(logged_[0].rfind("webview data: mkdir " + file, 0), 0u)
      << logged_[0];
}

// showWindow goes on to Edge, which gets a launcher for a way in of its own
// (the web view took the first) and a profile that is gone afterwards.
TEST_F(WindowWinTest, PageOpensInTheFallbackBrowser) {
  const std::string record = joinPath(root_.path(), "record.txt");
  testing::setEnv("MORVEK_FAKE_BROWSER_RECORD", record);
  testing::setEnv("MORVEK_FAKE_BROWSER_MS", "2300");
  testing::setEnv("MORVEK_FAKE_BROWSER_EXIT", "0");
  const std::string program = testing::useCandidateUnder(root_.path());
  testing::installFakeBrowser(program);

  int given = 0;
  const auto launch = [&given] { return "http://127.0.0.1:4242/?launch=" + std::to_string(++given); };
  const auto result = showWindow(launch, appFolder_, log_);
  EXPECT_FALSE(result.has_value()) << result->text;
  EXPECT_EQ(logged_, (std::vector<std::string>{"webview2 tidak tersedia", "browser " + program}));
  const auto lines = testing::readLines(record);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[9].rfind("--app=file:///", 0), 0u) << lines[9];
  EXPECT_EQ(lines[9].substr(lines[9].size() - 14), "/launch-1.html");
  EXPECT_EQ(lines[11], "launcher-to http://127.0.0.1:4242/?launch=2");
  EXPECT_TRUE(testing::profileFolders(appFolder_).empty());
}

}  // namespace
}  // namespace morvek::platform
