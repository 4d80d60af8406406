// The Linux web-view window on a private Xvfb: its title, size, place,
// minimum size and icon read back through Xlib, the page it shows, the
// keyboard reaching the page, no context menu, its data folder, both ways of
// closing it; and what happens when it cannot open.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../media/xvfb_server.hpp"
#include "platform/app_folder.hpp"
#include "platform/capture.hpp"
#include "platform/window.hpp"
#include "platform/x11_display.hpp"
#include "window_test_support.hpp"

namespace morvek::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

// The page: blue with the ID in white; it turns green on a key press and
// leaves an entry in its local storage.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>Morvek</title></head>"
    "<body style=\"margin:0;height:100vh;background:#2563eb;color:#fff;"
    "font:bold 72px sans-serif;display:flex;align-items:center;justify-content:center\">"
    "<div>ID 123 456 789</div><script>"
    "localStorage.setItem('seen','yes');"
    "document.addEventListener('keydown',()=>{document.body.style.background='#10b981'});"
    "</script></body></html>";

struct Colour {
  int r, g, b;
};
constexpr Colour kBlue{0x25, 0x63, 0xEB};
constexpr Colour kGreen{0x10, 0xB9, 0x81};

// Serves kPage to every request on 127.0.0.1, on a port of the system's
// choosing, from a thread of its own.
class PageServer {
 public:
  PageServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    asio::ip::tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  // Requests for the page so far.
  int served() const { return served_.load(); }

 private:
  void serve() {
    while (!stop_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) continue;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      if (!ec) served_.fetch_add(1);
      const std::string body = kPage;
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
      asio::write(socket, asio::buffer(response), ec);
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string windowName(Display* d, Window w) {
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return name;
}

// The mapped top-level window whose name is `title`, or 0.
Window findWindow(Display* d, const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
        windowName(d, children[i]) == title) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

int mappedOverrideRedirectWindows(Display* d) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
        attrs.override_redirect) {
      ++n;
    }
  }
  if (children) XFree(children);
  return n;
}

bool pixelIs(Display* d, int x, int y, Colour c) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return std::abs(r - c.r) <= 8 && std::abs(g - c.g) <= 8 && std::abs(b - c.b) <= 8;
}

// What the watching thread read off the open window.
struct Observed {
  bool appeared = false;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  long minWidth = 0, minHeight = 0;
  std::vector<int> iconSizes;  // width of each image of _NET_WM_ICON
  bool showedPage = false;
  bool keyReachedPage = false;
  bool contextMenuAppeared = false;
  bool captureTrapsErrors = false;
  bool gone = false;
};

enum class CloseBy { deleteMessage, closeWindow };

void closeByDeleteMessage(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

void readIcon(Display* d, Window w, Observed& o) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 2 <= count;) {
      const unsigned long width = v[i], height = v[i + 1];
      o.iconSizes.push_back(static_cast<int>(width));
      i += 2 + width * height;
      if (width == 0 || height == 0) break;
    }
  }
  if (data) XFree(data);
}

// Runs beside openWebView: waits for the window, reads it, drives it, and
// closes it the given way.
void watch(Observed& o, CloseBy closeBy, const std::string& screenshot) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = 0;
  o.appeared = waitFor([&] { return (w = findWindow(d, "Morvek Remote")) != 0; }, 30s);
  if (!o.appeared) {
    closeWindow();
    XCloseDisplay(d);
    return;
  }
  o.title = windowName(d, w);
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &o.x, &o.y, &child);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, w, &attrs);
  o.width = attrs.width;
  o.height = attrs.height;
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
    o.minWidth = hints.min_width;
    o.minHeight = hints.min_height;
  }
  readIcon(d, w, o);

  const int cx = o.x + o.width / 4, cy = o.y + o.height / 4;
  o.showedPage = waitFor([&] { return pixelIs(d, cx, cy, kBlue); }, 30s);
  if (!screenshot.empty()) {
    const std::string command = "xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > '" +
                                screenshot + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // A capture connection of ours beside GTK's handlers still traps its own
  // errors, and sees the page.
  if (auto ours = X11Display::open()) {
    XErrorTrap trap(ours->get());
    XFreePixmap(ours->get(), 1);
    o.captureTrapsErrors = trap.syncFailed();
  }

  // Right-click: no menu may open.
  const int popupsBefore = mappedOverrideRedirectWindows(d);
  XTestFakeMotionEvent(d, -1, cx, cy, CurrentTime);
  XTestFakeButtonEvent(d, 3, True, CurrentTime);
  XTestFakeButtonEvent(d, 3, False, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(1s);
  o.contextMenuAppeared = mappedOverrideRedirectWindows(d) > popupsBefore;
  if (o.contextMenuAppeared) {
    // Dismiss it so that the key goes to the page.
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), False, CurrentTime);
  }

  // A key typed with the pointer over the window reaches the page.
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  const KeyCode a = XKeysymToKeycode(d, XK_a);
  XTestFakeKeyEvent(d, a, True, CurrentTime);
  XTestFakeKeyEvent(d, a, False, CurrentTime);
  XSync(d, False);
  o.keyReachedPage = waitFor([&] { return pixelIs(d, cx, cy, kGreen); }, 10s);

  if (closeBy == CloseBy::deleteMessage) {
    closeByDeleteMessage(d, w);
  } else {
    closeWindow();
  }
  o.gone = waitFor([&] { return findWindow(d, "Morvek Remote") == 0; }, 10s);
  XCloseDisplay(d);
}

// One Xvfb for the whole process: GTK keeps the display it first opened
// until the process ends, and ends the process when that display goes.
testing::XvfbServer& windowXvfb() {
  static testing::XvfbServer server;
  if (!server.running()) {
    server.start({"-screen", "0",
                  std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"});
    setenv("GDK_BACKEND", "x11", 1);
  }
  return server;
}

class WindowGtkTest : public ::testing::TestWithParam<CloseBy> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(windowXvfb().running()); }

  testing::TempFolder appFolder_;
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

TEST_P(WindowGtkTest, OpensWithItsSettingsShowsThePageAndCloses) {
  PageServer page;
  Observed o;
  const std::string screenshot =
      GetParam() == CloseBy::deleteMessage ? std::string(MORVEK_TEST_OUTPUT_DIR "/window.png") : "";
  if (!screenshot.empty()) std::filesystem::create_directories(MORVEK_TEST_OUTPUT_DIR);
  std::thread watcher([&] { watch(o, GetParam(), screenshot); });
  const bool shown = openWebView(page.url(), appFolder_.path(), log_);
  watcher.join();

  EXPECT_TRUE(shown);
  EXPECT_TRUE(logged_.empty());
  ASSERT_TRUE(o.appeared);
  EXPECT_EQ(o.title, "Morvek Remote");
  EXPECT_EQ(o.width, 1100);
  EXPECT_EQ(o.height, 760);
  EXPECT_EQ(o.x, (kScreenWidth - 1100) / 2);
  EXPECT_EQ(o.y, (kScreenHeight - 760) / 2);
  EXPECT_EQ(o.minWidth, 900);
  EXPECT_EQ(o.minHeight, 620);
  EXPECT_FALSE(o.iconSizes.empty());
  for (int size : o.iconSizes) EXPECT_GE(size, 16);
  EXPECT_TRUE(o.showedPage);
  EXPECT_TRUE(o.captureTrapsErrors);
  EXPECT_FALSE(o.contextMenuAppeared);
  EXPECT_TRUE(o.keyReachedPage);
  EXPECT_TRUE(o.gone);

  // The browser data went to "wv" in the application folder, owner-only.
  const std::string data = joinPath(appFolder_.path(), "wv");
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::is_empty(data));
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowGtkTest,
                         ::testing::Values(CloseBy::deleteMessage, CloseBy::closeWindow),
                         [](const auto& info) {
                           return info.param == CloseBy::deleteMessage
                                      ? std::string("ClosedByTheWindowManager")
                                      : std::string("ClosedByCloseWindow");
                         });

class WindowGtkStartTest : public WindowGtkTest {};

// A close asked for before the window opens closes it at once: nothing is
// shown and the result is a closed window.
TEST_F(WindowGtkStartTest, CloseAskedBeforeOpeningEndsItAtOnce) {
  closeWindow();
  PageServer page;
  EXPECT_TRUE(openWebView(page.url(), appFolder_.path(), log_));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(findWindow(d, "Morvek Remote"), 0u);
  XCloseDisplay(d);
  EXPECT_TRUE(logged_.empty());
}

// A data folder that cannot be made: the reason is logged and no window is
// shown.
TEST_F(WindowGtkStartTest, DataFolderThatCannotBeMadeIsNotAvailable) {
  const std::string file = joinPath(appFolder_.path(), "file");
  std::ofstream(file) << "x";
  EXPECT_FALSE(openWebView("http://127.0.0.1:1/", file, log_));
  EXPECT_EQ(logged_,
            std::vector<std::string>{"webview data: mkdir " + file + ": Not a directory"});
}

// Without a display the web view is not available. In a fresh process, so
// that GTK has never opened one.
TEST(WindowGtkNoDisplayTest, NoDisplayIsNotAvailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        testing::TempFolder folder;
        const bool shown = openWebView(
            "http://127.0.0.1:1/", folder.path(), [](std::initializer_list<std::string_view> parts) {
              for (auto p : parts) std::cerr << "[" << p << "]";
              std::cerr << std::endl;
            });
        std::exit(shown ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "\\[webview2 tidak tersedia\\]");
}

// Where WebKitGTK cannot be loaded (not installed, or broken) the web view is
// not available, display or not, and the caller falls back to a browser. The
// child process starts with the loader finding an unloadable file in its
// place. (A close is asked for first: were the library loaded, the window
// would end at once and the result be true.)
TEST_F(WindowGtkStartTest, UnloadableWebKitIsNotAvailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempFolder libs;
  std::ofstream(joinPath(libs.path(), "libwebkit2gtk-4.1.so.0")) << "not a library\n";
  const char* before = std::getenv("LD_LIBRARY_PATH");
  const std::string saved = before != nullptr ? before : "";
  setenv("LD_LIBRARY_PATH", libs.path().c_str(), 1);
  EXPECT_EXIT(
      {
        closeWindow();
        const bool shown = openWebView("http://127.0.0.1:1/", appFolder_.path(), log_);
        for (const auto& line : logged_) std::cerr << "[" << line << "]" << std::endl;
        std::exit(shown ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "\\[webview2 tidak tersedia\\]");
  if (before != nullptr) {
    setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  } else {
    unsetenv("LD_LIBRARY_PATH");
  }
}

// The web processes this process started (under their sandbox's own
// processes), by their command name.
std::vector<pid_t> webProcesses() {
  std::vector<pid_t> found;
  std::vector<pid_t> ours{getpid()};
  // Walks the process tree below this process, a level at a time.
  for (std::size_t level = 0; level < ours.size() && level < 64; ++level) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string line;
      std::getline(in, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
      char state = 0;
      pid_t ppid = 0;
      std::istringstream rest(line.substr(close + 2));
      rest >> state >> ppid;
      if (ppid != ours[level]) continue;
      const pid_t pid = std::stoi(name);
      ours.push_back(pid);
      if (comm.rfind("WebKitWebProces", 0) == 0 && state != 'Z') found.push_back(pid);
    }
  }
  return found;
}

std::string namespaceOf(pid_t pid, const char* kind) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, ec).string();
}

// The web process that decodes the page runs confined, and one that dies
// after the page has shown is replaced: the page comes back. One that keeps
// dying closes the window rather than leave it blank.
TEST_F(WindowGtkStartTest, WebProcessIsSandboxedAndReplacedWhenItDies) {
  PageServer page;
  bool sandboxed = false;
  std::vector<int> servedAfterCrash;
  bool gone = false;
  std::thread watcher([&] {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window w = 0;
    const bool appeared =
        waitFor([&] { return (w = findWindow(d, "Morvek Remote")) != 0; }, 30s);
    XWindowAttributes attrs{};
    if (appeared) XGetWindowAttributes(d, w, &attrs);
    const int cx = attrs.x + attrs.width / 4, cy = attrs.y + attrs.height / 4;
    for (int crash = 0; appeared && crash < 3; ++crash) {
      if (!waitFor([&] { return pixelIs(d, cx, cy, kBlue) && !webProcesses().empty(); }, 30s)) break;
      // Every web process of ours (a spare one may stand beside the page's).
      const auto web = webProcesses();
      if (crash == 0) sandboxed = namespaceOf(web.front(), "mnt") != namespaceOf(getpid(), "mnt");
      const int before = page.served();
      for (const pid_t pid : web) kill(pid, SIGKILL);
      if (crash < 2) {
        waitFor([&] { return page.served() > before; }, 30s);
        servedAfterCrash.push_back(page.served() - before);
      }
    }
    gone = waitFor([&] { return findWindow(d, "Morvek Remote") == 0; }, 30s);
    if (!gone) closeWindow();
    XCloseDisplay(d);
  });
  EXPECT_TRUE(openWebView(page.url(), appFolder_.path(), log_));
  watcher.join();
  EXPECT_TRUE(sandboxed);
  // Reloaded after each of the first two.
  ASSERT_EQ(servedAfterCrash.size(), 2u);
  for (int n : servedAfterCrash) EXPECT_GE(n, 1);
  EXPECT_TRUE(gone);  // the third closed the window
}

}  // namespace
}  // namespace morvek::platform
