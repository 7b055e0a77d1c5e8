#pragma once
// Test builds only: with QUORVANE_TEST_DESKTOP_PROBE=1 the window runs a probe in its page once
// the console has loaded and logs "[desktop] probe: {...}" (the statuses and stream pieces that
// the page saw), so that tests can check what a page request meets. With "quit" the page calls
// DesktopApp.QuitApp() instead; with "hide" it presses the hide-to-tray button; with "update" it
// starts the self-update as the update button does (in a restarted process it does not) and logs
// each state of the task card as "[desktop] probe task: title|message|ok or err".
// QUORVANE_TEST_DESKTOP_LANGUAGE (e.g. "en-US") is the page's preferred language.

#include <webkit2/webkit2.h>

namespace quorvane::desktop {

void InstallTestProbe(WebKitWebView* view);

}  // namespace quorvane::desktop
