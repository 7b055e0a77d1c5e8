#pragma once
// The native methods the console's scripts call as window.DesktopApp.*: a user script posts
// {method, args} to the "desktopApp" script message handler, whose reply resolves the call.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <string>

namespace quorvane::desktop {

struct DesktopApp {
  GtkWindow* window = nullptr;  // absent until the window exists; written once on the GTK loop
  std::atomic<bool> quitting{false};
  std::function<void()> quit;  // QuitApp: removes the tray and ends the loop; start-up then shuts the bridge down
};

// Installs window.DesktopApp into every page of `manager` and answers its calls.
void InstallDesktopApp(WebKitUserContentManager* manager, DesktopApp* app);

// Notes a button press on the view, for a drag that the page then asks for.
void RememberPress(int button, int rootX, int rootY, unsigned time);

// Close and HideToTray: hides the window, or minimises it when no tray host is on the bus.
void HideWindow(GtkWindow* window);

}  // namespace quorvane::desktop
