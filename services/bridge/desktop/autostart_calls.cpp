#include "desktop/autostart_calls.h"

#include "platform/autostart.h"

namespace quorvane::desktop {

bool AutoStartEnabled() { return platform::GetAutoStart(); }

base::Status SetAutoStart(bool on) { return platform::SetAutoStart(on); }

}  // namespace quorvane::desktop
