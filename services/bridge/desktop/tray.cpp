#include "desktop/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/timing.h"
#include "desktop/page_mark.h"
#include "platform/dirs.h"
#include "webui/embedded.h"

namespace quorvane::desktop {
namespace {

constexpr const char* kIndicatorId = "quorvane";
constexpr const char* kTitle = "Quorvane — E2EE Agent 控制台";
constexpr const char* kShowLabel = "打开 Quorvane";
constexpr const char* kQuitLabel = "退出 Quorvane";
constexpr const char* kIconName = "quorvane-tray";
constexpr const char* kFallbackIcon = "application-x-executable";
constexpr int kIconSize = 32;

struct TrayState {
  base::Mutex mu;
  bool wanted GUARDED_BY(mu) = false;
  TrayCallbacks callbacks GUARDED_BY(mu);
};

TrayState& state() {
  static TrayState s;
  return s;
}

// Show and quit run here, off the GTK loop, so that the loop never waits for the window shell
// or for agents being shut down.
base::TaskGroup& callbackTasks() {
  static base::TaskGroup tasks;
  return tasks;
}

// Owned by the GTK loop; only touched there.
AppIndicator* gIndicator = nullptr;
GtkWidget* gMenu = nullptr;
// The watch on the status-notifier watcher's bus name while the item is wanted, and whether
// the name has an owner. The item exists only while it does: without a watcher the indicator
// library falls back to a status icon of its own, which crashes where no X tray exists.
guint gWatchId = 0;
bool gWatcherPresent = false;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// The check, some time after each item is made, that the indicator library has found the
// watcher. The library can miss it for good: when the watcher's name is reported before the
// library's own bus connection is ready, it never makes its proxy for the watcher, so it never
// registers the item and never tries again, though the item itself is on the bus. The tray
// then registers the item with the watcher itself. The wait doubles after each failed try.
// gItemGeneration tells a late answer for an item since removed from one for the current item.
guint gConnectTimer = 0;
int gConnectTries = 0;
unsigned gItemGeneration = 0;
constexpr int kMaxConnectWaitDoublings = 5;
// Where the library puts the item: its fixed prefix and the id (letters only, as it keeps it).
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/quorvane";

void runCallback(std::function<void()> TrayCallbacks::* which) {
  std::function<void()> fn;
  {
    base::MutexLock lock(state().mu);
    fn = state().callbacks.*which;
  }
  if (!fn) return;
  if (!callbackTasks().Go(std::move(fn))) base::Logf("[tray] callback not started");
}

void onShowActivate(GtkMenuItem*, gpointer) { runCallback(&TrayCallbacks::onShow); }
void onQuitActivate(GtkMenuItem*, gpointer) { runCallback(&TrayCallbacks::onQuit); }

// A folder of this user's own under the runtime folder for the drawn icon; empty when the
// folder cannot be made or belongs to someone else (a shared /tmp).
std::string iconFolder() {
  std::string dir = base::JoinPath(platform::RuntimeDir(), fmt::format("quorvane-tray-{}", getuid()));
  if (!base::MakeDirs(dir, 0700)) return "";
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return "";
  return dir;
}

void startConnectWait();

void onSelfRegistered(GObject* source, GAsyncResult* res, gpointer generation) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  const bool current = gIndicator != nullptr && GPOINTER_TO_UINT(generation) == gItemGeneration;
  if (reply != nullptr) {
    g_variant_unref(reply);
    if (current) base::Logf("[tray] item registered with the tray host");
    return;
  }
  if (current) {
    base::Logf("[tray] registering the item with the tray host failed: {}", err->message);
    startConnectWait();
  }
  g_clear_error(&err);
}

gboolean onConnectWaitOver(gpointer) {
  gConnectTimer = 0;
  if (gIndicator == nullptr || !gWatcherPresent) return G_SOURCE_REMOVE;
  gboolean connected = FALSE;
  g_object_get(gIndicator, "connected", &connected, nullptr);
  if (connected) return G_SOURCE_REMOVE;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return G_SOURCE_REMOVE;
  base::Logf("[tray] the indicator library has not registered the item with the tray host; registering it");
  if (gConnectTries < kMaxConnectWaitDoublings) ++gConnectTries;
  // The item lives on the shared session connection, so the watcher sees it under this sender.
  g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, onSelfRegistered,
                         GUINT_TO_POINTER(gItemGeneration));
  g_object_unref(bus);
  return G_SOURCE_REMOVE;
}

void startConnectWait() {
  if (gConnectTimer != 0) g_source_remove(gConnectTimer);
  const auto wait = base::Timing().trayConnectWait * (1 << gConnectTries);
  gConnectTimer = g_timeout_add(static_cast<guint>(wait.count()), onConnectWaitOver, nullptr);
}

void createIndicator() {
  std::string folder = iconFolder();
  bool drawn = false;
  if (!folder.empty()) {
    auto mark = webui::EmbeddedFile("favicon.png");
    if (!mark) base::Logf("[tray] the page's mark is not in the program; the drawn icon stands in");
    auto st = WriteTrayIconPng(base::JoinPath(folder, std::string(kIconName) + ".png"), mark.value_or(""));
    if (st) {
      drawn = true;
    } else {
      base::Logf("[tray] icon not written: {}", st.error().Message());
    }
  }
  gIndicator = app_indicator_new(kIndicatorId, drawn ? kIconName : kFallbackIcon,
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (drawn) app_indicator_set_icon_theme_path(gIndicator, folder.c_str());
  app_indicator_set_title(gIndicator, kTitle);

  gMenu = gtk_menu_new();
  g_object_ref_sink(gMenu);
  GtkWidget* show = gtk_menu_item_new_with_label(kShowLabel);
  GtkWidget* quit = gtk_menu_item_new_with_label(kQuitLabel);
  g_signal_connect(show, "activate", G_CALLBACK(onShowActivate), nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(onQuitActivate), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(gMenu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(gMenu), quit);
  gtk_widget_show_all(gMenu);
  app_indicator_set_menu(gIndicator, GTK_MENU(gMenu));
  // A middle click (the panel's secondary activate) shows the window, as the first entry does.
  app_indicator_set_secondary_activate_target(gIndicator, show);
  app_indicator_set_status(gIndicator, APP_INDICATOR_STATUS_ACTIVE);
  ++gItemGeneration;
  gConnectTries = 0;
  startConnectWait();
  base::Logf("[tray] item shown");
}

void destroyIndicator() {
  if (gConnectTimer != 0) {
    g_source_remove(gConnectTimer);
    gConnectTimer = 0;
  }
  app_indicator_set_status(gIndicator, APP_INDICATOR_STATUS_PASSIVE);
  // The last reference takes the item and its menu off the bus.
  g_object_unref(gIndicator);
  gIndicator = nullptr;
  gtk_widget_destroy(gMenu);
  g_object_unref(gMenu);
  gMenu = nullptr;
  base::Logf("[tray] item removed");
}

void reconcileNow();

void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  gWatcherPresent = true;
  reconcileNow();
}

void onWatcherVanished(GDBusConnection*, const gchar*, gpointer) {
  if (gWatcherPresent || gIndicator == nullptr) {
    base::Logf("[tray] no tray host on the session bus; the item waits for one");
  }
  gWatcherPresent = false;
  reconcileNow();
}

// Brings the item in line with the last start or stop and with the watcher's presence. Every
// start and stop queues one, in order, so the loop always ends in the state of the latest call.
void reconcileNow() {
  bool wanted;
  {
    base::MutexLock lock(state().mu);
    wanted = state().wanted;
  }
  if (wanted && gWatchId == 0) {
    // The first answer (appeared or vanished) comes from the loop, never from inside this call.
    gWatchId = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                onWatcherAppeared, onWatcherVanished, nullptr, nullptr);
  }
  if (!wanted && gWatchId != 0) {
    g_bus_unwatch_name(gWatchId);
    gWatchId = 0;
    gWatcherPresent = false;
  }
  const bool show = wanted && gWatcherPresent;
  if (show && !gIndicator) createIndicator();
  if (!show && gIndicator) destroyIndicator();
}

gboolean reconcile(gpointer) {
  reconcileNow();
  return G_SOURCE_REMOVE;
}

void queueReconcile() {
  // An idle source on the default context: the GTK loop runs them in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, reconcile, nullptr, nullptr);
}

// The icon's pixels, RGBA, straight alpha.
using Image = std::array<std::array<std::array<uint8_t, 4>, kIconSize>, kIconSize>;

void drawThickLine(Image& img, std::array<uint8_t, 4> colour, double x0, double y0, double x1,
                   double y1, double radius) {
  double dx = x1 - x0, dy = y1 - y0, len = dx * dx + dy * dy;
  if (len == 0) return;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double t = ((x - x0) * dx + (y - y0) * dy) / len;
      t = std::clamp(t, 0.0, 1.0);
      double px = x0 + t * dx - x, py = y0 + t * dy - y;
      if (px * px + py * py <= radius * radius) img[y][x] = colour;
    }
  }
}

Image drawIcon() {
  Image img{};  // all transparent
  for (int y = 0; y < kIconSize; ++y)
    for (int x = 0; x < kIconSize; ++x)
      if (InsideRoundedRect(x, y, kIconSize, kIconSize, 7)) img[y][x] = {37, 99, 235, 255};
  // The monogram: a "Q" of four strokes, the bowl's sides and the tail, within x 8..24, y 9..23.
  const std::array<uint8_t, 4> white{255, 255, 255, 255};
  drawThickLine(img, white, 11, 11, 11, 19, 2.4);  // left side
  drawThickLine(img, white, 11, 10.5, 20, 10.5, 2.2);  // top
  drawThickLine(img, white, 21, 11, 21, 19, 2.2);  // right side
  drawThickLine(img, white, 16, 16, 22, 21.5, 2.4);  // tail, running out of the bowl
  return img;
}

// The mark scaled to the icon's size; nothing when it does not decode.
std::optional<Image> markIcon(std::string_view png) {
  GdkPixbuf* pixbuf = DecodeMark(png, kIconSize);
  if (pixbuf == nullptr) return std::nullopt;
  Image img{};
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  for (int y = 0; y < kIconSize; ++y)
    for (int x = 0; x < kIconSize; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      img[y][x] = {p[0], p[1], p[2], channels == 4 ? p[3] : uint8_t{255}};
    }
  g_object_unref(pixbuf);
  return img;
}

void pngAppend(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

base::Result<std::string> encodePng(const Image& img) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return base::Fail("png_create_write_struct failed");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return base::Fail("png_create_info_struct failed");
  }
  std::string out;
  // libpng reports errors by longjmp; nothing with a destructor is made between here and the end.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Fail("encoding the tray icon failed");
  }
  png_set_write_fn(png, &out, pngAppend, nullptr);
  png_set_IHDR(png, info, kIconSize, kIconSize, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (const auto& row : img) png_write_row(png, reinterpret_cast<png_const_bytep>(row.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

bool InsideRoundedRect(int x, int y, int w, int h, int r) {
  if ((x >= r && x < w - r) || (y >= r && y < h - r)) return true;
  int cx = x < w - r ? r : w - r - 1;
  int cy = y < h - r ? r : h - r - 1;
  int ddx = x - cx, ddy = y - cy;
  return ddx * ddx + ddy * ddy <= r * r;
}

base::Status WriteTrayIconPng(const std::string& path, std::string_view mark) {
  std::optional<Image> img = markIcon(mark);
  if (!img && !mark.empty()) base::Logf("[tray] the page's mark does not decode; the drawn icon stands in");
  auto png = encodePng(img ? *img : drawIcon());
  if (!png) return std::unexpected(png.error());
  return base::WriteFileAtomic(path, *png, 0600);
}

void StartTray(const TrayCallbacks& callbacks) {
  {
    base::MutexLock lock(state().mu);
    if (state().wanted) return;
    state().wanted = true;
    state().callbacks = callbacks;
  }
  queueReconcile();
}

void StopTray() {
  {
    base::MutexLock lock(state().mu);
    if (!state().wanted) return;
    state().wanted = false;
  }
  queueReconcile();
}

bool TrayHostPresent() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(base::Timing().trayHostProbe.count()), nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

}  // namespace quorvane::desktop
