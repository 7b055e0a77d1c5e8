#pragma once
// The discovery's own texts among what it reports of agents' histories. They are the system's
// own words (Chinese); the console's English page looks each one up in its dictionary
// (i18n/rows_bridge.js), so a text reworded here needs its row there as well.

namespace quorvane::discovery::texts {

// The project of sessions without a folder.
inline constexpr char kUngrouped[] = "未分组";

}  // namespace quorvane::discovery::texts
