#pragma once
// The autostart switch as the page's DesktopApp sees it.

#include "base/error.h"

namespace quorvane::desktop {

bool AutoStartEnabled();
base::Status SetAutoStart(bool on);

}  // namespace quorvane::desktop
