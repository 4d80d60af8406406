// The web-view window on Linux: a GTK window holding a WebKitGTK view.
//
// GTK is used on the thread that calls openWebView only (the process's main
// thread); other threads reach the window through closeWindow and
// renewWindowEntry, which post to GTK's main loop.
//
// WebKitGTK and GTK are loaded when the first window opens, not linked: the
// same executable runs as a console relay on servers that have no desktop
// libraries, and there it should neither need them nor map them. Without
// them the web view is simply not available.

// Casts between widget types are plain casts: the type checks would call
// into GTK by name.
#define G_DISABLE_CAST_CHECKS
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/app_folder.hpp"
#include "platform/window.hpp"
#include "platform/window_hook.hpp"
#include "platform/window_icon.hpp"

namespace morvek::platform {

namespace {

// The functions of GLib, GDK, GTK and WebKitGTK this window calls, with the
// types of their declarations.
#define MORVEK_GTK_FUNCTIONS(X)                                                          \
  X(g_get_monotonic_time) X(g_idle_add) X(g_list_append) X(g_list_free_full)            \
  X(g_object_ref) X(g_object_unref)                                                    \
  X(g_signal_connect_data) X(g_signal_handlers_disconnect_matched)                      \
  X(gdk_display_get_default) X(gdk_display_get_monitor) X(gdk_display_get_primary_monitor) \
  X(gdk_monitor_get_geometry) X(gdk_pixbuf_loader_close) X(gdk_pixbuf_loader_get_pixbuf) \
  X(gdk_pixbuf_loader_new) X(gdk_pixbuf_loader_write) X(gtk_container_add)              \
  X(gtk_events_pending) X(gtk_init_check) X(gtk_main) X(gtk_main_iteration_do)          \
  X(gtk_main_quit) X(gtk_widget_destroy) X(gtk_widget_grab_focus) X(gtk_widget_show_all) \
  X(gtk_window_close) X(gtk_window_is_active) X(gtk_window_move) X(gtk_window_new)      \
  X(gtk_window_set_default_size) X(gtk_window_set_geometry_hints)                       \
  X(gtk_window_set_icon_list) X(gtk_window_set_title)                                   \
  X(webkit_settings_set_enable_developer_extras)                                        \
  X(webkit_settings_set_hardware_acceleration_policy)                                   \
  X(webkit_web_context_new_with_website_data_manager)                                   \
  X(webkit_web_context_set_sandbox_enabled) X(webkit_web_view_get_settings)             \
  X(webkit_web_view_load_uri) X(webkit_web_view_new_with_context)                       \
  X(webkit_web_view_reload) X(webkit_website_data_manager_new)

struct GtkApi {
#define MORVEK_GTK_MEMBER(name) decltype(&::name) name = nullptr;
  MORVEK_GTK_FUNCTIONS(MORVEK_GTK_MEMBER)
#undef MORVEK_GTK_MEMBER
};

// Loads the libraries (with everything they depend on) once, on the first
// window; they stay for the life of the process, as GTK cannot be unloaded.
// Null when they are missing or incomplete.
const GtkApi* loadGtk() {
  static GtkApi api;
  static const bool loaded = [] {
    void* lib = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) return false;
#define MORVEK_GTK_LOAD(name)                                          \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name)); \
  if (api.name == nullptr) return false;
    MORVEK_GTK_FUNCTIONS(MORVEK_GTK_LOAD)
#undef MORVEK_GTK_LOAD
    return true;
  }();
  return loaded ? &api : nullptr;
}

const GtkApi* gtk = nullptr;  // set by openWebView before any other use

void connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  gtk->g_signal_connect_data(instance, signal, handler, data, nullptr, GConnectFlags(0));
}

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
  // When the web process last ended after the page had shown, and how many
  // times it did within kCrashWindow of the first of them.
  gint64 firstCrash = 0;
  int crashes = 0;
};

// A web process that ends after the page has shown is replaced by reloading
// the page; the session's state comes back through the event stream. One
// that keeps ending (kMaxCrashes times within kCrashWindow) closes the window
// instead, which ends any session as closing it by hand would: a window that
// cannot show the page must not leave a session running with no Putuskan.
constexpr int kMaxCrashes = 3;
constexpr gint64 kCrashWindow = 60 * G_USEC_PER_SEC;

WebViewWindow* current = nullptr;  // the GTK thread's
unsigned lastGeneration = 0;       // the GTK thread's

// Posted by closeWindow: closes the window of that generation if it is still
// the one open, as the window's own close button would.
gboolean closeFromIdle(gpointer data) {
  const auto generation = static_cast<unsigned>(GPOINTER_TO_UINT(data));
  if (current != nullptr && current->generation == generation && current->window != nullptr) {
    gtk->gtk_window_close(GTK_WINDOW(current->window));
  }
  return G_SOURCE_REMOVE;
}

// Posted by renewWindowEntry: the window of that generation, if it is still
// the one open, loads the fresh way in in place of its page.
struct renewal {
  unsigned generation;
  std::string url;
};

gboolean renewFromIdle(gpointer data) {
  const std::unique_ptr<renewal> r(static_cast<renewal*>(data));
  if (current != nullptr && current->generation == r->generation && current->window != nullptr) {
    gtk->webkit_web_view_load_uri(WEBKIT_WEB_VIEW(current->view), r->url.c_str());
  }
  return G_SOURCE_REMOVE;
}

GList* iconList() {
  GList* icons = nullptr;
  for (const auto image : windowIconImages()) {
    GdkPixbufLoader* loader = gtk->gdk_pixbuf_loader_new();
    const bool read = gtk->gdk_pixbuf_loader_write(loader, image.data(), image.size(), nullptr);
    if (gtk->gdk_pixbuf_loader_close(loader, nullptr) && read) {
      if (GdkPixbuf* pixbuf = gtk->gdk_pixbuf_loader_get_pixbuf(loader)) {
        // In parentheses: GLib also defines g_object_ref as a macro.
        icons = gtk->g_list_append(icons, (gtk->g_object_ref)(pixbuf));
      }
    }
    gtk->g_object_unref(loader);
  }
  return icons;
}

// Centred on the primary monitor (the first one where none is marked), kept
// on it when the monitor is smaller than the window.
void centre(GtkWindow* window) {
  GdkDisplay* display = gtk->gdk_display_get_default();
  GdkMonitor* monitor = gtk->gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gtk->gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gtk->gdk_monitor_get_geometry(monitor, &area);
  gtk->gtk_window_move(window, area.x + std::max(0, (area.width - kWidth) / 2),
                  area.y + std::max(0, (area.height - kHeight) / 2));
}

void onDestroy(GtkWidget*, gpointer data) {
  static_cast<WebViewWindow*>(data)->window = nullptr;
  gtk->gtk_main_quit();
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebViewWindow*>(data)->committed = true;
}

// The web process could not start or died before showing anything: the web
// view is not usable here. Later it is replaced (see kMaxCrashes).
void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<WebViewWindow*>(data);
  if (w->window == nullptr) return;
  if (!w->committed) {
    w->failed = true;
    gtk->gtk_widget_destroy(w->window);
    return;
  }
  const gint64 now = gtk->g_get_monotonic_time();
  if (w->crashes == 0 || now - w->firstCrash > kCrashWindow) {
    w->firstCrash = now;
    w->crashes = 0;
  }
  if (++w->crashes >= kMaxCrashes) {
    gtk->gtk_window_close(GTK_WINDOW(w->window));
    return;
  }
  gtk->webkit_web_view_reload(view);
}

gboolean suppressContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer) {
  return TRUE;
}

// The page takes the keyboard whenever the window becomes the active one.
void onActiveChanged(GObject* window, GParamSpec*, gpointer view) {
  if (gtk->gtk_window_is_active(GTK_WINDOW(window))) gtk->gtk_widget_grab_focus(GTK_WIDGET(view));
}

GtkWidget* makeView(const std::string& dataDir) {
  const std::string cacheDir = joinPath(dataDir, "cache");
  WebKitWebsiteDataManager* data = gtk->webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = gtk->webkit_web_context_new_with_website_data_manager(data);
  gtk->g_object_unref(data);
  // The web process, which decodes what a partner sends, runs confined
  // (bubblewrap and seccomp): no files of the user, no other processes.
  gtk->webkit_web_context_set_sandbox_enabled(context, TRUE);
  GtkWidget* view = gtk->webkit_web_view_new_with_context(context);
  gtk->g_object_unref(context);  // the view keeps it
  WebKitSettings* settings = gtk->webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  gtk->webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without accelerated compositing: the stage draws into a canvas only
  // where the partner's screen changed, and the view repaints only that;
  // composited (with software GL where there is no GPU), it composites the
  // whole page for every frame.
  gtk->webkit_settings_set_hardware_acceleration_policy(settings,
                                                        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  connect(view, "context-menu", G_CALLBACK(suppressContextMenu), nullptr);
  return view;
}

// Lets GTK finish what the window's end set off (unmapping, the web process
// going), so nothing of it is left when openWebView returns.
void drainEvents() {
  while (gtk->gtk_events_pending()) gtk->gtk_main_iteration_do(FALSE);
}

}  // namespace

bool openWebView(const std::string& url, const std::string& appFolder, const WindowLog& log) {
  const std::string dataDir = joinPath(appFolder, "wv");
  if (auto err = makeDirs(dataDir)) {
    log({"webview data:", *err});
    return false;
  }
  gtk = loadGtk();
  if (gtk == nullptr || !gtk->gtk_init_check(nullptr, nullptr)) {
    log({"webview2 tidak tersedia"});
    return false;
  }

  WebViewWindow w;
  w.generation = ++lastGeneration;
  const unsigned generation = w.generation;
  WindowHook hook({
      .close = [generation] { gtk->g_idle_add(closeFromIdle, GUINT_TO_POINTER(generation)); },
      .entryUsed = {},  // the secret never left this process
      .renew =
          [generation](const std::string& fresh) {
            gtk->g_idle_add(renewFromIdle, new renewal{generation, fresh});
          },
  });
  if (hook.requested()) return true;

  w.window = gtk->gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.view = makeView(dataDir);
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk->gtk_window_set_title(window, "Morvek Remote");
  gtk->gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  gtk->gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  GList* icons = iconList();
  gtk->gtk_window_set_icon_list(window, icons);
  gtk->g_list_free_full(icons, gtk->g_object_unref);
  centre(window);
  gtk->gtk_container_add(GTK_CONTAINER(w.window), w.view);

  connect(w.window, "destroy", G_CALLBACK(onDestroy), &w);
  connect(w.window, "notify::is-active", G_CALLBACK(onActiveChanged), w.view);
  connect(w.view, "load-changed", G_CALLBACK(onLoadChanged), &w);
  connect(w.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &w);

  current = &w;
  gtk->webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w.view), url.c_str());
  gtk->gtk_widget_show_all(w.window);
  gtk->gtk_widget_grab_focus(w.view);
  gtk->gtk_main();
  if (w.window != nullptr) {
    // The loop was ended by someone else: the window goes without our
    // handlers, which would end a loop that is no longer running.
    gtk->g_signal_handlers_disconnect_matched(w.window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &w);
    gtk->gtk_widget_destroy(w.window);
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
