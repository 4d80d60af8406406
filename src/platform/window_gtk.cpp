// The web-view window on Linux: a GTK window holding a WebKitGTK view.
//
// GTK is used on the thread that calls openWebView only (the process's main
// thread); other threads reach the window through closeWindow, which posts to
// GTK's main loop.

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/app_folder.hpp"
#include "platform/window.hpp"
#include "platform/window_close.hpp"
#include "platform/window_icon.hpp"

namespace morvek::platform {

namespace {

constexpr int kWidth = 1100;
constexpr int kHeight = 760;
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 620;

// mkdir -p: every folder made is owner-only; folders already there are left
// as they are. The reason on failure.
std::optional<std::string> makeDirs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return "mkdir " + path + ": " + std::strerror(ENOTDIR);
  }
  const auto cut = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (cut != std::string::npos && cut > 0) {
    if (auto err = makeDirs(path.substr(0, cut))) return err;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return "mkdir " + path + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

// One open window. Lives on openWebView's stack; touched on the GTK thread
// only.
struct WebViewWindow {
  unsigned generation = 0;
  GtkWidget* window = nullptr;  // null once destroyed
  GtkWidget* view = nullptr;
  bool committed = false;  // the first page has started to show
  bool failed = false;     // the web process ended before that
};

WebViewWindow* current = nullptr;  // the GTK thread's
unsigned lastGeneration = 0;       // the GTK thread's

// Posted by closeWindow: closes the window of that generation if it is still
// the one open, as the window's own close button would.
gboolean closeFromIdle(gpointer data) {
  const auto generation = static_cast<unsigned>(GPOINTER_TO_UINT(data));
  if (current != nullptr && current->generation == generation && current->window != nullptr) {
    gtk_window_close(GTK_WINDOW(current->window));
  }
  return G_SOURCE_REMOVE;
}

GList* iconList() {
  GList* icons = nullptr;
  for (const auto image : windowIconImages()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool read = gdk_pixbuf_loader_write(loader, image.data(), image.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && read) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        icons = g_list_append(icons, g_object_ref(pixbuf));
      }
    }
    g_object_unref(loader);
  }
  return icons;
}

// Centred on the primary monitor (the first one where none is marked), kept
// on it when the monitor is smaller than the window.
void centre(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  gtk_window_move(window, area.x + std::max(0, (area.width - kWidth) / 2),
                  area.y + std::max(0, (area.height - kHeight) / 2));
}

void onDestroy(GtkWidget*, gpointer data) {
  static_cast<WebViewWindow*>(data)->window = nullptr;
  gtk_main_quit();
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebViewWindow*>(data)->committed = true;
}

// The web process could not start or died before showing anything: the web
// view is not usable here.
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<WebViewWindow*>(data);
  if (w->committed || w->window == nullptr) return;
  w->failed = true;
  gtk_widget_destroy(w->window);
}

gboolean suppressContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer) {
  return TRUE;
}

// The page takes the keyboard whenever the window becomes the active one.
void onActiveChanged(GObject* window, GParamSpec*, gpointer view) {
  if (gtk_window_is_active(GTK_WINDOW(window))) gtk_widget_grab_focus(GTK_WIDGET(view));
}

GtkWidget* makeView(const std::string& dataDir) {
  const std::string cacheDir = joinPath(dataDir, "cache");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);  // the view keeps it
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "context-menu", G_CALLBACK(suppressContextMenu), nullptr);
  return view;
}

// Lets GTK finish what the window's end set off (unmapping, the web process
// going), so nothing of it is left when openWebView returns.
void drainEvents() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace

bool openWebView(const std::string& url, const std::string& appFolder, const WindowLog& log) {
  const std::string dataDir = joinPath(appFolder, "wv");
  if (auto err = makeDirs(dataDir)) {
    log({"webview data:", *err});
    return false;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    log({"webview2 tidak tersedia"});
    return false;
  }

  WebViewWindow w;
  w.generation = ++lastGeneration;
  const unsigned generation = w.generation;
  CloseHook hook([generation] { g_idle_add(closeFromIdle, GUINT_TO_POINTER(generation)); });
  if (hook.requested()) return true;

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.view = makeView(dataDir);
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_window_set_title(window, "Morvek Remote");
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  GList* icons = iconList();
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
  centre(window);
  gtk_container_add(GTK_CONTAINER(w.window), w.view);

  g_signal_connect(w.window, "destroy", G_CALLBACK(onDestroy), &w);
  g_signal_connect(w.window, "notify::is-active", G_CALLBACK(onActiveChanged), w.view);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(onLoadChanged), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &w);

  current = &w;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w.view), url.c_str());
  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(w.view);
  gtk_main();
  if (w.window != nullptr) {
    // The loop was ended by someone else: the window goes without our
    // handlers, which would end a loop that is no longer running.
    g_signal_handlers_disconnect_by_data(w.window, &w);
    gtk_widget_destroy(w.window);
  }
  current = nullptr;
  drainEvents();

  if (w.failed) {
    log({"webview2 tidak tersedia"});
    return false;
  }
  return true;
}

}  // namespace morvek::platform
