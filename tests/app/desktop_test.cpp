#include <regex>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/desktop.hpp"
#include "platform/log.hpp"
#include "platform/msgbox.hpp"
#include "relay/relay.hpp"
#include "host_support.hpp"
#include "support.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#endif

namespace morvek::app {
namespace {

using test::AppHome;
using test::readFile;

TEST(Run, BringsUpInOrderAndTakesDownShutdownFirst) {
  AppHome home;
  auto a = newApp(true);
  const unsigned short relayPort = test::freePort();
  a->page().change([&](pageFields& f) {
    f.cfg.RunServer = true;
    f.cfg.ServerPort = relayPort;
  });
  // Brings the relay in line with the settings just changed. The port is asserted next because the
  // later checks that it is gone would also pass for a relay that never started.
  a->syncRelay();
  ASSERT_EQ(a->inAppRelay().port(), relayPort);

  std::vector<std::string> steps;
  runParts parts;
  parts.serveUI = [&](App& app, uiServer& ui) -> Error {
    steps.push_back("serve");
    ui.url = "http://127.0.0.1:4242/";
    // Only the window is given the way in.
    ui.launchURL = [] { return std::string("http://127.0.0.1:4242/?launch=s1"); };
    ui.close = [&] {
      // Shutdown has run by now: cancelled, relay taken and closed.
      steps.push_back(std::string("close") + (app.rootCtx.stop_requested() ? "+cancelled" : ""));
      EXPECT_FALSE(app.inAppRelay().port());
    };
    return std::nullopt;
  };
  // The suffix shows whether cancellation had already been requested; the plain "host" expected
  // below proves that the host loop starts before the shutdown.
  parts.startHostLoop = [&](App& app) {
    steps.push_back(std::string("host") + (app.rootCtx.stop_requested() ? "+cancelled" : ""));
  };
  parts.openWindow = [&](App&, const runParts::launchSource& launch) -> Error {
    // The recorded text tells which address the window received: the expected step carries
    // ?launch=s1, which ui.url lacks.
    steps.push_back("window " + launch());
    return std::nullopt;
  };
  EXPECT_EQ(a->run(parts), std::nullopt);
  // Comparing the whole list pins the count as well as the order, so a step that is missing or
  // runs twice fails too.
  EXPECT_EQ(steps, (std::vector<std::string>{"serve", "host",
                                             "window http://127.0.0.1:4242/?launch=s1",
                                             "close+cancelled"}));
  EXPECT_TRUE(a->rootCtx.stop_requested());
#if !defined(_WIN32)
  // The relay's listener is closed.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  // The overload with an error code turns a refused connection into a value to check instead of an
  // exception.
  s.connect({boost::asio::ip::address_v4::loopback(), relayPort}, ec);
  EXPECT_TRUE(ec);
#endif
}

TEST(Run, ErrorsEndRunAfterTheirSteps) {
  AppHome home;
  {
    // The listener cannot open: nothing else starts, nothing is cancelled.
    auto a = newApp(true);
    bool hostStarted = false;
    runParts parts;
    parts.serveUI = [](App&, uiServer&) -> Error { return std::string("listen: dipakai"); };
    parts.startHostLoop = [&](App&) { hostStarted = true; };
    parts.openWindow = [](App&, const runParts::launchSource&) -> Error { return std::nullopt; };
    EXPECT_EQ(a->run(parts), "listen: dipakai");
    EXPECT_FALSE(hostStarted);
    EXPECT_FALSE(a->rootCtx.stop_requested());
  }
  {
    // The window fails: its error comes back, after the same orderly end.
    auto a = newApp(true);
    bool closed = false;
    runParts parts;
    parts.serveUI = [&](App&, uiServer& ui) -> Error {
      ui.close = [&] { closed = true; };
      return std::nullopt;
    };
    // startHostLoop stays unset in this block, so run also has to get past an empty host part to
    // reach the window.
    parts.openWindow = [](App&, const runParts::launchSource&) -> Error {
      return std::string("jendela aplikasi langsung tertutup. Coba jalankan lagi.");
    };
    EXPECT_EQ(a->run(parts), "jendela aplikasi langsung tertutup. Coba jalankan lagi.");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(a->rootCtx.stop_requested());
  }
  {
    // Parts this build lacks are reported, never pretended.
    auto a = newApp(true);
    // With both parts absent the UI server's error is the one returned. The second run supplies
    // serveUI, which leaves the window as the only required part lacking.
    EXPECT_EQ(a->run({}), std::string(kNoUIServer));
    runParts onlyUI;
    onlyUI.serveUI = [](App&, uiServer&) -> Error { return std::nullopt; };
    EXPECT_EQ(a->run(onlyUI), std::string(kNoWindow));
  }
}

// Values are joined by one space and date fields are padded with zeros, so the stamp and its space
// take 20 characters, the width the tests below cut off. Each line break character becomes one
// space: "a\nb\r\n" turns into "a b" and two spaces before the closing newline.
TEST(Log, LineFormat) {
  EXPECT_EQ(platform::formatLogLine({2025, 1, 2, 3, 4, 5}, {"simpan config:", "open x: denied"}),
            "2025/01/02 03:04:05 simpan config: open x: denied\n");
  EXPECT_EQ(platform::formatLogLine({2025, 12, 31, 23, 59, 59}, {"ui", "http://127.0.0.1:5/"}),
            "2025/12/31 23:59:59 ui http://127.0.0.1:5/\n");
  // A line break inside a value cannot start a line of its own.
  EXPECT_EQ(platform::formatLogLine({2025, 1, 2, 3, 4, 5}, {"keluar:", "a\nb\r\n"}),
            "2025/01/02 03:04:05 keluar: a b  \n");
}

#if !defined(_WIN32)

const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Splits text into lines without their newlines; empty text gives an empty list. A tail without a
// newline fails the test and is dropped, so "a\nb" yields only "a".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "unterminated line";
    if (nl == std::string::npos) break;
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The log file is appended to by every process, never truncated, made
// owner-only.
TEST(Log, AppendsToTheFileAcrossProcesses) {
  AppHome home;
  // The line written beforehand would vanish if a child truncated the file.
  test::writeFile(home.file("app.log"), "earlier line\n");
  ::chmod(home.file("app.log").c_str(), 0600);
  {
    test::Child c({"log", "satu", "dua"});
    EXPECT_EQ(c.wait(), 0);
  }
  {
    test::Child c({"log", "tiga"});
    EXPECT_EQ(c.wait(), 0);
  }
  const auto text = readFile(home.file("app.log"));
  ASSERT_TRUE(text);
  const auto ls = lines(*text);
  // One earlier line, two from the first child and one from the second make four.
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(ls[0], "earlier line");
  const char* want[] = {"relay: satu", "relay: dua", "relay: tiga"};
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ls[i + 1], m, kStamp)) << ls[i + 1];
    // regex_search matches anywhere in the line, so the position has to be checked separately.
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(ls[i + 1].substr(20), want[i]);
  }
  // With the file gone the next child must create it, so the mode read below is the child's own
  // choice and not that of the earlier chmod.
  std::filesystem::remove(home.file("app.log"));
  {
    test::Child c({"log", "baru"});
    EXPECT_EQ(c.wait(), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(home.file("app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A fake dialog program on PATH that records its arguments and input.
class FakeDialog {
 public:
  FakeDialog(const std::string& program = "zenity")
      : path_("PATH", bin_.path()), display_("DISPLAY", ":77"), wayland_("WAYLAND_DISPLAY", ""),
        record_("MORVEK_DIALOG_RECORD", bin_.path() + "/record") {
    const std::string script = bin_.path() + "/" + program;
    // The script writes each argument in brackets, and for a first argument of -title also its
    // standard input between < and >. It ends with a newline and only appends, so two boxes leave
    // two lines. It gets by with shell built-ins because PATH holds nothing but this folder.
    test::writeFile(script,
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$MORVEK_DIALOG_RECORD\"; done\n"
                    "if [ \"$1\" = -title ]; then printf '<' >> \"$MORVEK_DIALOG_RECORD\";"
                    " while IFS= read -r l || [ -n \"$l\" ]; do printf '%s' \"$l\" >> \"$MORVEK_DIALOG_RECORD\";"
                    " done; printf '>' >> \"$MORVEK_DIALOG_RECORD\"; fi\n"
                    "echo >> \"$MORVEK_DIALOG_RECORD\"\n");
    ::chmod(script.c_str(), 0700);
  }
  // One line per box shown; nothing when none was.
  std::optional<std::string> record() const { return readFile(bin_.path() + "/record"); }

 private:
  // Must stay the first member: path_ and record_ are built from its path, and members are
  // destroyed in reverse order, so the variables are restored before the folder object goes.
  test::TempDir bin_;
  test::ScopedEnv path_, display_, wayland_, record_;
};

TEST(Msgbox, RunsTheDialogWithoutAShell) {
  struct Case {
    const char* program;
    std::string want;
  };
  // Holds what an option parser, a shell or a markup reader would act on. Were the text run by a
  // shell, the touch command would create the file "pwned" that is looked for below.
  const std::string text = "-x $(touch pwned) `id` \"q\" ; <b>";
  for (const Case& c : {
           Case{"zenity", "[--error][--no-markup][--title=Morvek Remote][--text=" + text + "]\n"},
           Case{"kdialog", "[--title][Morvek Remote][--error][" + text + "]\n"},
           Case{"xmessage",
                "[-title][Morvek Remote][-center][-buttons][OK:0][-file][-]<" + text + ">\n"},
       }) {
    SCOPED_TRACE(c.program);
    FakeDialog dialog(c.program);
    platform::msgbox("Morvek Remote", text);
    EXPECT_EQ(dialog.record(), c.want);
    EXPECT_FALSE(std::filesystem::exists("pwned"));
  }
}

TEST(Msgbox, TextWithNulShowsNothing) {
  FakeDialog dialog;
  // The explicit length keeps the NUL and what follows it; built from the literal alone, the
  // string would end after "a".
  platform::msgbox("Morvek Remote", std::string("a\0b", 3));
  platform::msgbox(std::string("T\0", 2), "teks");
  EXPECT_EQ(dialog.record(), std::nullopt);
  // An ordinary text does reach the script, which shows that the missing record above was not due
  // to a broken setup.
  platform::msgbox("Morvek Remote", "teks");
  EXPECT_TRUE(dialog.record());
}

// The desktop start-up as a whole, in a process of its own.
TEST(DesktopMain, FatalErrorIsLoggedShownOnceAndExitsWithOne) {
  struct Case {
    const char* mode;
    int status;
    std::string logged;  // the last log line after the time stamp
    std::optional<std::string> box;
  };
  // In the "nul" row the length 25 is 8 for "keluar: ", 5 for "rusak", 1 for the NUL and 11 for
  // the rest: the log keeps the whole text while no box appears.
  const std::vector<Case> cases = {
      {"listen-fails", 1, "keluar: listen tcp 127.0.0.1:0: gagal uji",
       "[--error][--no-markup][--title=Morvek Remote][--text=listen tcp 127.0.0.1:0: gagal uji]\n"},
      {"nul", 1, std::string("keluar: rusak\0tersembunyi", 25), std::nullopt},
      {"closes", 0, "ui http://127.0.0.1:1/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    AppHome home;
    FakeDialog dialog;
    test::Child child({"desktop", c.mode});
    // Waiting first makes sure the child has finished writing the files read below.
    EXPECT_EQ(child.wait(), c.status);
    const auto log = readFile(home.file("app.log"));
    ASSERT_TRUE(log);
    const auto ls = lines(*log);
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(ls.back().substr(20), c.logged);
    EXPECT_EQ(dialog.record(), c.box);
    // The primary instance wrote its settings before anything else ran.
    const auto cfg = readFile(home.file("config.json"));
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(decodeConfig(*cfg));
  }
}

// Which of several instances of one user is primary: exactly the one that
// started while no other instance ran, whether primary or not.
TEST(AcquirePrimary, OnlyAnInstanceStartedAloneIsPrimary) {
  AppHome home;
  // Held by pointer so that each process can be ended in the middle of the test. Reading its
  // answer before starting the next one fixes the order of starts.
  auto first = std::make_unique<test::Child>(std::vector<std::string>{"lock"});
  EXPECT_EQ(first->readLine(), "primary");
  auto second = std::make_unique<test::Child>(std::vector<std::string>{"lock"});
  EXPECT_EQ(second->readLine(), "second");

  first->closeInput();
  EXPECT_EQ(first->wait(), 0);
  first.reset();
  // Only the non-primary second instance runs now.
  auto third = std::make_unique<test::Child>(std::vector<std::string>{"lock"});
  EXPECT_EQ(third->readLine(), "second");

  // A killed process gets no chance to tidy up. The third still runs, so the fourth is again not
  // primary.
  second->kill(SIGKILL);
  second->wait();
  second.reset();
  auto fourth = std::make_unique<test::Child>(std::vector<std::string>{"lock"});
  EXPECT_EQ(fourth->readLine(), "second");

  // Neither child is told to finish, so the test relies on the destructor ending the process; with
  // none left, the fifth is primary.
  third.reset();
  fourth.reset();
  test::Child fifth({"lock"});
  EXPECT_EQ(fifth.readLine(), "primary");

  // Another user's folder (another APPDATA) has its own primary.
  AppHome other;
  test::Child elsewhere({"lock"});
  EXPECT_EQ(elsewhere.readLine(), "primary");
}

TEST(AcquirePrimary, InstancesStartedTogetherHaveOnePrimary) {
  for (int round = 0; round < 5; ++round) {
    AppHome home;
    std::vector<std::unique_ptr<test::Child>> children;
    for (int i = 0; i < 5; ++i) {
      // All five are started before any answer is read, so that their start-ups overlap, and they
      // stay in the list until the primaries are counted.
      children.push_back(std::make_unique<test::Child>(std::vector<std::string>{"lock"}));
    }
    int primaries = 0;
    for (auto& c : children) primaries += c->readLine() == "primary";
    EXPECT_EQ(primaries, 1);
  }
}

TEST(AcquirePrimary, FailureIsLoggedAndCountsAsPrimary) {
  test::TempDir tmp;
  test::writeFile(tmp.path() + "/file", "");
  // The application folder cannot exist below a plain file.
  test::ScopedEnv appdata("APPDATA", tmp.path() + "/file");
  // The child's error output goes to a file, since the log cannot be opened in a folder that
  // cannot exist.
  const std::string err = tmp.path() + "/stderr";
  test::Child c({"lock"}, err);
  EXPECT_EQ(c.readLine(), "primary");
  c.closeInput();
  c.wait();
  const auto text = readFile(err);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(" mutex: open "), std::string::npos) << *text;
}

#endif

}  // namespace
}  // namespace morvek::app
