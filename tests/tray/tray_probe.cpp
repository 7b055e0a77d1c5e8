// A small GTK program around the tray item for the tray tests. It prints one line per event on
// standard output:
//   BUS <unique name>   its session-bus connection (the item's bus name)
//   HOST <0|1>          TrayHostPresent()
//   show / quit         a callback ran (on a task, never on the GTK loop)
//   stopped / settled   the loop has applied the stop before this line
// Modes: "host" (prints HOST and exits; no display needed), "run" (starts the tray twice, the
// second start's callbacks must never run; "退出 Quorvane" stops it twice), "startstop" (start
// and an immediate stop). QUORVANE_TEST_TIMING applies as in the bridge.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/timing.h"
#include "desktop/tray.h"

namespace {

GThread* gLoopThread = nullptr;

void say(const char* what) {
  std::printf("%s\n", what);
  std::fflush(stdout);
}

// Called on a callback's task: it must not be the GTK loop's thread.
void fromTask(const char* what) {
  if (g_thread_self() == gLoopThread) say("on-loop");
  say(what);
}

gboolean sayIdle(gpointer text) {
  say(static_cast<const char*>(text));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane::desktop;
  const char* mode = argc > 1 ? argv[1] : "run";
  if (const char* spec = std::getenv("QUORVANE_TEST_TIMING")) {
    if (auto st = quorvane::base::ApplyTimingOverrides(spec); !st) {
      std::printf("%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  if (std::strcmp(mode, "host") == 0) {
    say(TrayHostPresent() ? "HOST 1" : "HOST 0");
    return 0;
  }
  gtk_init(&argc, &argv);
  gLoopThread = g_thread_self();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    say("no session bus");
    return 1;
  }
  std::printf("BUS %s\n", g_dbus_connection_get_unique_name(bus));
  say(TrayHostPresent() ? "HOST 1" : "HOST 0");

  if (std::strcmp(mode, "startstop") == 0) {
    // From another thread, as the window shell does.
    std::thread([] {
      StartTray({[] { say("show"); }, [] { say("quit"); }});
      StopTray();
      g_idle_add(sayIdle, const_cast<char*>("settled"));
    }).join();
  } else {
    StartTray({[] { fromTask("show"); },
               [] {
                 fromTask("quit");
                 StopTray();
                 StopTray();
                 g_idle_add(sayIdle, const_cast<char*>("stopped"));
               }});
    StartTray({[] { say("second-show"); }, [] { say("second-quit"); }});
  }
  gtk_main();
  return 0;
}
