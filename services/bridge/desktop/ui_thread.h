#pragma once
// Work for the GTK loop from any thread. The loop runs on the main thread; every widget call
// goes through here.

#include <functional>

namespace quorvane::desktop {

// Runs `fn` on the GTK loop (at once when called on it).
void PostToUI(std::function<void()> fn);

}  // namespace quorvane::desktop
