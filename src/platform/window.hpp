// The application window: the page of the loopback UI server shown in a
// window of the program's own, or, where that cannot be had, in an installed
// Edge or Chrome started in application mode with a throw-away profile.
//
// The window's way in is a launch URL that carries a one-time secret. The
// web view loads it in this process. The browser fallback never puts it on
// the browser's command line, which every account of the computer can read:
// it writes a launcher, a small page in the browser's owner-only profile
// folder (the file owner-only too) that sends the browser on, and names
// only that file. The launcher is removed once the secret has been used.
//
// Thread safety: `openWebView`, `runBrowser` and `showWindow` run on the
// process's main thread and block it until the window is gone (the web view
// needs the thread that runs its message loop). `closeWindow`,
// `windowEntryUsed` and `renewWindowEntry` may be called from any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace morvek::platform {

// Receives one log line as its parts, as `logLine` takes them.
using WindowLog = std::function<void(std::initializer_list<std::string_view>)>;

// Why no window could be shown. `text` is the user-facing sentence; `cause`
// is the text of the error it was made from (the start or wait failure), or
// empty.
struct WindowFailure {
  std::string text;
  std::string cause;
};

inline constexpr std::string_view kBrowserNotFound =
    "Microsoft Edge atau Google Chrome tidak ditemukan. Salah satunya perlu terpasang untuk "
    "membuka jendela Morvek Remote.";
inline constexpr std::string_view kBrowserStartFailed = "gagal membuka jendela: ";
inline constexpr std::string_view kBrowserFailed = "jendela aplikasi gagal dibuka: ";
inline constexpr std::string_view kBrowserClosedAtOnce =
    "jendela aplikasi langsung tertutup. Coba jalankan lagi.";

// Shows the page at `url` in the program's own web-view window, with its
// browser data in the folder "wv" of `appFolder`, and returns once the window
// has been closed: true. False, having shown nothing, when the web view is
// not available: the data folder cannot be made (logged "webview data:" and
// the reason) or the web view cannot start (logged "webview2 tidak
// tersedia").
bool openWebView(const std::string& url, const std::string& appFolder, const WindowLog& log);

// The fallback: the first browser `findBrowser` names, started in
// application mode with a new profile folder "ui-<random>" (owner-only) in
// `appFolder`, which is removed on every way out, on a launcher for `url`
// ("launch-1.html" in that folder, see writeLauncher). Profile folders that
// crashed runs left in `appFolder` are removed first (sweepStaleProfiles).
// Logs "browser" and the program's path. Waits for the browser to end:
// nothing when it ran for 2 s or more (or was closed by `closeWindow`),
// otherwise the failure.
std::optional<WindowFailure> runBrowser(const std::string& url, const std::string& appFolder,
                                        const WindowLog& log);

// The window for the instance: the web view, else the browser fallback,
// each at a launch URL of its own from `launchURL` (a web view that failed
// may have spent its secret already).
std::optional<WindowFailure> showWindow(const std::function<std::string()>& launchURL,
                                        const std::string& appFolder, const WindowLog& log);

// Closes the window that is open now (the web view, or the fallback's
// browser, which counts as a normal end), from any thread; returns at once.
// Asked while none is open, it closes the next one as soon as it opens
// instead, so that a request made during start-up is not lost.
void closeWindow();

// The way in the open window was given has been used: the fallback's
// launcher files go. Nothing for the web view, or when no window is open.
void windowEntryUsed();

// Gives the open window a fresh way in at `url` (a launch URL), after the
// old one was used by someone else. The web view loads it in place of the
// page; the fallback writes a new launcher and starts the browser on it
// once more with the same profile, which the running browser shows in a
// new window. Nothing when no window is open.
void renewWindowEntry(const std::string& url);

}  // namespace morvek::platform
