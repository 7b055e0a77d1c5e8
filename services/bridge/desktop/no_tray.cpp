// The tray when this build has none: the window runs alone, and close minimises it.
#include "desktop/tray.h"

namespace quorvane::desktop {

void StartTray(const TrayCallbacks&) {}
void StopTray() {}
bool TrayHostPresent() { return false; }

}  // namespace quorvane::desktop
