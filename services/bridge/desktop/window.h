#pragma once
// The windowed run of the host runner: the bridge served in the background and the console in a
// frameless GTK window on the main thread.

#include "host.h"

namespace quorvane::desktop {

// The window, made before start-up: its hooks go into the server's configuration, and its run
// (which returns when the window's loop ends after a quit) is the host runner's windowed run.
// Made once per process.
bridge::DesktopWindow NewDesktopWindow();

}  // namespace quorvane::desktop
