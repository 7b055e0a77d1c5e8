/* Preloaded into the tray probe: makes the indicator library lose the race between its own
 * session-bus connection and its watch on the watcher's name, every time, for its first item.
 * The library's first g_bus_get answer is held back until the library has asked for a proxy
 * on the connection it does not have yet (g_dbus_proxy_new with no connection), then handed
 * over. Every later call passes straight through. Prints "RACE" on standard error when the
 * library has lost the race and "CONNECTION HANDED OVER" when the held answer went out. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

typedef void (*BusGetFn)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
typedef void (*ProxyNewFn)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*,
                           const gchar*, const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);

static int held;       /* the library's first g_bus_get has been taken */
static int raced;      /* the library asked for a proxy without a connection */
static GAsyncReadyCallback heldCallback;
static gpointer heldData;
static GAsyncResult* heldResult; /* the real answer, once it has come */

static int fromIndicatorLibrary(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != NULL &&
         strstr(info.dli_fname, "appindicator") != NULL;
}

static gboolean handOver(gpointer unused) {
  (void)unused;
  heldCallback(NULL, heldResult, heldData);
  g_object_unref(heldResult);
  heldResult = NULL;
  fprintf(stderr, "CONNECTION HANDED OVER\n");
  return G_SOURCE_REMOVE;
}

static void handOverWhenRaced(void) {
  if (raced && heldResult != NULL) g_idle_add(handOver, NULL);
}

static void keepAnswer(GObject* source, GAsyncResult* res, gpointer unused) {
  (void)source, (void)unused;
  heldResult = g_object_ref(res);
  handOverWhenRaced();
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer data) {
  static BusGetFn real;
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "g_bus_get");  /* the POSIX form */
  if (!held && fromIndicatorLibrary(__builtin_return_address(0))) {
    held = 1;
    heldCallback = callback;
    heldData = data;
    real(type, cancellable, keepAnswer, NULL);
    return;
  }
  real(type, cancellable, callback, data);
}

void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                      const gchar* name, const gchar* path, const gchar* iface,
                      GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static ProxyNewFn real;
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "g_dbus_proxy_new");
  if (connection == NULL && held && !raced && fromIndicatorLibrary(__builtin_return_address(0))) {
    raced = 1;
    fprintf(stderr, "RACE\n");
    handOverWhenRaced();
  }
  real(connection, flags, info, name, path, iface, cancellable, callback, data);
}
