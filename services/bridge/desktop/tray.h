#pragma once
// The tray item of the desktop program: an icon with the title "Quorvane — E2EE Agent 控制台"
// and a menu "打开 Quorvane" / "退出 Quorvane", shown through the session bus's status-notifier
// protocol (libayatana-appindicator). Everything the item does runs on the GTK loop of the
// default main context; the caller has initialised GTK and runs that loop.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::desktop {

struct TrayCallbacks {
  std::function<void()> onShow, onQuit;  // each may be empty
};

// Shows the item, while a status-notifier watcher is on the session bus (one that comes later
// brings the item; one that goes takes it). Returns at once; the work is queued to the GTK
// loop. While the item is shown
// (or queued to be shown) a second call does nothing, and the callbacks first given stay. The
// callbacks run on tasks of their own, never on the GTK loop. Any thread.
void StartTray(const TrayCallbacks& callbacks);
// Removes the item. Queued to the GTK loop behind every earlier start, so a stop right after a
// start leaves no item. Any number of times, from any thread; without an item it does nothing.
void StopTray();
// True when a status-notifier host (a panel that shows tray items) is on the session bus. Blocks
// for at most the timing table's trayHostProbe. Not on the GTK loop's hot path: call it when a
// decision needs it (hide or minimise on close).
bool TrayHostPresent();

// The item's icon is 32 × 32: the page's mark (its favicon.png), scaled; where that cannot be
// had, a drawn stand-in, a blue rounded square with a white monogram.
// True when pixel (x, y) lies inside a w × h rectangle with corner radius r.
bool InsideRoundedRect(int x, int y, int w, int h, int r);
// Writes the icon as PNG to `path` (0600, atomically): `mark` (PNG bytes, any size) scaled to
// 32 × 32, or the drawn icon when `mark` is empty or does not decode.
base::Status WriteTrayIconPng(const std::string& path, std::string_view mark);

}  // namespace quorvane::desktop
