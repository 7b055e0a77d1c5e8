#include "desktop/window.h"

#include <sys/stat.h>

#include <string_view>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "desktop/console_scheme.h"
#include "desktop/desktop_app.h"
#include "desktop/page_mark.h"
#include "desktop/test_probe.h"
#include "desktop/tray.h"
#include "desktop/ui_thread.h"
#include "host.h"
#include "httpx/server.h"
#include "platform/dirs.h"
#include "server/server.h"
#include "webui/embedded.h"

namespace quorvane::desktop {

namespace {

constexpr int kResizeBorder = 6;  // pixels at the window's edges that start a resize

// Everything the window's callbacks share; made once and kept for the life of the process.
struct Shell {
  DesktopApp app;
  // The server, set once when the window runs; a show may read it from a request's task.
  mutable base::Mutex mu;
  std::shared_ptr<server::Server> srv GUARDED_BY(mu);

  std::shared_ptr<server::Server> server() const {
    base::MutexLock lock(mu);
    return srv;
  }
};

// The quit of the tray, the console or start-up: the tray icon goes and the window closes, so
// that the loop ends and start-up runs the bridge's shutdown. Off the GTK loop; once.
void quitShell(Shell* shell) {
  if (shell->app.quitting.exchange(true)) return;
  (void)ShellTasks().Go([shell] {
    StopTray();
    PostToUI([shell] {
      if (shell->app.window != nullptr) gtk_window_close(shell->app.window);
    });
  });
}

// Show, then restore from the minimised state; on the GTK loop.
void showWindow(Shell* shell) {
  GtkWindow* w = shell->app.window;
  if (w == nullptr) return;
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_deiconify(w);
  gtk_window_present(w);
}

gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->app.quitting.load()) return FALSE;  // the window closes and the loop ends
  HideWindow(GTK_WINDOW(widget));
  return TRUE;
}

// A press near an edge resizes the frameless window; any other press is kept for a drag the
// page may ask for, and goes on to the page.
gboolean onPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GtkWindow* w = shell->app.window;
  if (w == nullptr || ev->type != GDK_BUTTON_PRESS) return FALSE;
  if (ev->button == 1 && !gtk_window_is_maximized(w)) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    bool left = ev->x < kResizeBorder, right = ev->x >= width - kResizeBorder;
    bool top = ev->y < kResizeBorder, bottom = ev->y >= height - kResizeBorder;
    if (left || right || top || bottom) {
      GdkWindowEdge edge = top ? (left ? GDK_WINDOW_EDGE_NORTH_WEST
                                       : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                           : bottom ? (left ? GDK_WINDOW_EDGE_SOUTH_WEST
                                            : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                                    : left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
      gtk_window_begin_resize_drag(w, edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                   static_cast<gint>(ev->y_root), ev->time);
      return TRUE;
    }
  }
  RememberPress(static_cast<int>(ev->button), static_cast<int>(ev->x_root), static_cast<int>(ev->y_root),
                ev->time);
  return FALSE;
}

// The view stays on its own scheme: other navigations and new windows are refused.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string_view uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kConsoleURL)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void onTitle(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  base::Logf("[desktop] page title: {}", title != nullptr ? title : "");
}

std::string profileDir() {
  std::string dir = base::JoinPath(platform::DataDir(), "webview");
  if (auto st = base::MakeDirs(dir, 0700); !st) {
    base::Logf("[desktop] web view profile: {}", st.error().Message());
  }
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

// The page's mark as the window's icon, at its own size and the two small ones a window
// manager's lists and title bars use, so that none of them has to scale it.
void setWindowIcon(GtkWindow* window) {
  GdkPixbuf* mark = PageMark();
  if (mark == nullptr) {
    base::Logf("[desktop] the page's mark is missing or does not decode; the window has no icon");
    return;
  }
  GList* icons = g_list_append(nullptr, mark);
  const int size = gdk_pixbuf_get_width(mark);
  for (int small : {32, 16}) {
    if (small >= size) continue;
    if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(mark, small, small, GDK_INTERP_BILINEAR)) {
      icons = g_list_append(icons, scaled);
    }
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

void startup(Shell* shell, GtkWindow* window) {
  shell->app.window = window;
  TrayCallbacks callbacks;
  callbacks.onShow = [shell] { PostToUI([shell] { showWindow(shell); }); };
  callbacks.onQuit = [shell] { shell->app.quit(); };
  StartTray(callbacks);
}


void runWindow(Shell* shell, const std::string& listenAddr,
               std::unique_ptr<httpx::Listener> listener, std::shared_ptr<server::Server> srv,
               std::shared_ptr<httpx::Server> http) {
  {
    base::MutexLock lock(shell->mu);
    shell->srv = srv;
  }
  // std::function needs a copyable callable: the listener travels in a shared pointer.
  auto held = std::make_shared<std::unique_ptr<httpx::Listener>>(std::move(listener));
  (void)ShellTasks().Go([http, held, listenAddr] {
    std::unique_ptr<httpx::Listener>& listener = *held;
    if (!listener) {
      auto hp = listenAddr.rfind(':');
      auto l = httpx::ListenTCP(listenAddr.substr(0, hp), std::atoi(listenAddr.c_str() + hp + 1));
      if (!l) {
        base::Logf("[bridge] http listen warning: {}", l.error().Message());
        return;
      }
      listener = std::move(*l);
    }
    auto st = http->Serve(*listener);
    if (!st && !st.error().Is(base::ErrorKind::kClosed)) {
      base::Logf("[bridge] http listen warning: {}", st.error().Message());
    }
  });

  if (!webui::EmbeddedFile("index.html")) base::Fatalf("load ui assets failed: index.html is missing");

  if (!gtk_init_check(nullptr, nullptr)) base::Fatalf("desktop app error: cannot open the display");

  std::string profile = profileDir();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory",
      base::JoinPath(profile, "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  RegisterConsoleScheme(context, srv);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  InstallDesktopApp(content, &shell->app);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quorvane");
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 720);
  GdkGeometry geometry{};
  geometry.min_width = 680;
  geometry.min_height = 500;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  setWindowIcon(GTK_WINDOW(window));

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  GdkRGBA background{20 / 255.0, 21 / 255.0, 23 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), shell);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(onPress), shell);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(onTitle), nullptr);

  InstallTestProbe(WEBKIT_WEB_VIEW(view));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(kConsoleURL).c_str());
  gtk_widget_show_all(window);
  startup(shell, GTK_WINDOW(window));
  // A quit asked for before the window was made found no window to close.
  if (shell->app.quitting.load()) {
    StopTray();
    return;
  }
  gtk_main();
}

}  // namespace

bridge::DesktopWindow NewDesktopWindow() {
  auto* shell = new Shell{};  // lives as long as the process: every callback holds it
  bridge::DesktopWindow window;
  window.updatePrefix = "Quorvane";
  // Until the window runs there is no window to show.
  window.show = [shell] {
    if (shell->server()) PostToUI([shell] { showWindow(shell); });
  };
  // The tray's and the console's quit; start-up's stop (a signal) is the same.
  shell->app.quit = [shell] { quitShell(shell); };
  window.stop = [shell] { quitShell(shell); };
  // The bridge's shutdown has drained the HTTP server by then: its streams' last events are out.
  window.beforeRestart = [] {
    StopTray();
    bridge::releaseSingleInstance();
  };
  window.run = [shell](const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                       std::shared_ptr<server::Server> srv, std::shared_ptr<httpx::Server> http) {
    runWindow(shell, listenAddr, std::move(listener), std::move(srv), std::move(http));
  };
  return window;
}

}  // namespace quorvane::desktop
