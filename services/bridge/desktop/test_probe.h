#pragma once
// Test builds only: with QUORVANE_TEST_DESKTOP_PROBE=1 the window runs a probe in its page once
// the console has loaded and logs "[desktop] probe: {...}" (the statuses and stream pieces that
// the page saw), so that tests can check what a page request meets. With "quit" the page calls
// DesktopApp.QuitApp() instead.

#include <webkit2/webkit2.h>

namespace quorvane::desktop {

void InstallTestProbe(WebKitWebView* view);

}  // namespace quorvane::desktop
