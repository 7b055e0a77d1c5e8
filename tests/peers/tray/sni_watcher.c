/* The panel's side of the status-notifier protocol for the tray tests: owns
 * org.kde.StatusNotifierWatcher on the session bus, claims a host, and prints one line per
 * event on standard output:
 *   READY                      the name is owned
 *   ITEM <bus name> <path>     RegisterStatusNotifierItem
 *   GONE <bus name>            a registered item's bus name left the bus
 * With QV_SNI_NO_HOST=1 in its environment it claims no host: a watcher with no panel to show
 * the items. It exits when its name is lost or on SIGTERM. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <string.h>

static const char kXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    " <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    " <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    " <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    " <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    " <property name='ProtocolVersion' type='i' access='read'/>"
    " <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    " <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    " <signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

static GMainLoop* loop;
static GPtrArray* items; /* "<bus name><path>" strings */

static void onVanished(GDBusConnection* bus, const char* name, gpointer data) {
  (void)data;
  for (guint i = 0; i < items->len;) {
    const char* it = g_ptr_array_index(items, i);
    if (g_str_has_prefix(it, name) && it[strlen(name)] == '/') {
      g_dbus_connection_emit_signal(bus, NULL, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemUnregistered", g_variant_new("(s)", it),
                                    NULL);
      g_ptr_array_remove_index(items, i);
    } else {
      ++i;
    }
  }
  printf("GONE %s\n", name);
  fflush(stdout);
}

static void onCall(GDBusConnection* bus, const char* sender, const char* path, const char* iface,
                   const char* method, GVariant* params, GDBusMethodInvocation* inv,
                   gpointer data) {
  (void)path, (void)iface, (void)data;
  if (strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char* arg = NULL;
    g_variant_get(params, "(&s)", &arg);
    /* An object path means "this path on the caller's connection". */
    const char* service = arg[0] == '/' ? sender : arg;
    const char* objpath = arg[0] == '/' ? arg : "/StatusNotifierItem";
    char* entry = g_strconcat(service, objpath, NULL);
    g_ptr_array_add(items, entry);
    g_bus_watch_name_on_connection(bus, service, G_BUS_NAME_WATCHER_FLAGS_NONE, NULL, onVanished,
                                   NULL, NULL);
    g_dbus_connection_emit_signal(bus, NULL, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", entry), NULL);
    printf("ITEM %s %s\n", service, objpath);
    fflush(stdout);
  }
  g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant* onGet(GDBusConnection* bus, const char* sender, const char* path,
                       const char* iface, const char* prop, GError** err, gpointer data) {
  (void)bus, (void)sender, (void)path, (void)iface, (void)err, (void)data;
  if (strcmp(prop, "IsStatusNotifierHostRegistered") == 0) {
    const char* none = g_getenv("QV_SNI_NO_HOST");
    return g_variant_new_boolean(none == NULL || strcmp(none, "1") != 0);
  }
  if (strcmp(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; ++i)
    g_variant_builder_add(&b, "s", (const char*)g_ptr_array_index(items, i));
  return g_variant_builder_end(&b);
}

static const GDBusInterfaceVTable kVtable = {onCall, onGet, NULL, {0}};

static void onBus(GDBusConnection* bus, const char* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* info = data;
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kVtable,
                                    NULL, NULL, NULL);
}

static void onName(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus, (void)name, (void)data;
  printf("READY\n");
  fflush(stdout);
}

static void onLost(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus, (void)name, (void)data;
  fprintf(stderr, "sni_watcher: name lost\n");
  g_main_loop_quit(loop);
}

static gboolean onTerm(gpointer data) {
  (void)data;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(void) {
  items = g_ptr_array_new_with_free_func(g_free);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, NULL);
  loop = g_main_loop_new(NULL, FALSE);
  g_unix_signal_add(SIGTERM, onTerm, NULL);
  guint id = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                            G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName, onLost, info, NULL);
  g_main_loop_run(loop);
  g_bus_unown_name(id);
  g_dbus_node_info_unref(info);
  g_ptr_array_free(items, TRUE);
  return 0;
}
