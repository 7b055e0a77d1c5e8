#pragma once
// The texts of the settings' console rows. They are the system's own words (Chinese); the
// console's English page looks each one up in its dictionary (i18n/rows_bridge.js), so a text
// reworded here needs its row there as well.

namespace quorvane::server::texts {

inline constexpr char kKeepOneDir[] = "至少需保留一个允许目录";

}  // namespace quorvane::server::texts
