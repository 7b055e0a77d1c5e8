#pragma once
// Work for the GTK loop from any thread. The loop runs on the main thread; every widget call
// goes through here.

#include <functional>

#include "base/task_group.h"

namespace quorvane::desktop {

// Runs `fn` on the GTK loop (at once when called on it).
void PostToUI(std::function<void()> fn);

// The shell's own work off the GTK loop: page requests handed to the server, the serving loop,
// the quit sequence and the programs it opens. The process leaves by start-up's exit path, so
// the group is never joined; it owns and counts the threads.
base::TaskGroup& ShellTasks();

}  // namespace quorvane::desktop
