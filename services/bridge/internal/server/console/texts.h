#pragma once
// The texts of the console's settings. They are the system's own words (Chinese); the console's
// English page looks each one up in its dictionary (i18n/rows_bridge.js), so a text reworded
// here needs its row there as well.

namespace quorvane::server::texts {

inline constexpr char kPortRange[] = "端口必须在 1024-65535 之间";

}  // namespace quorvane::server::texts
