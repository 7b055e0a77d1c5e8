#pragma once
// The texts of the settings' console rows. They are the system's own words (Chinese); the
// console's English page looks each one up in its dictionary (i18n/rows_bridge.js), so a text
// reworded here needs its row there as well; a text with a code and named fields has its row of
// the code instead (i18n/rows_codes.js).

#include "base/text.h"

namespace quorvane::server::texts {

inline constexpr char kPortRange[] = "端口必须在 1024-65535 之间";
inline constexpr char kKeepOneDir[] = "至少需保留一个允许目录";
inline constexpr base::TextDef kNotAFolder{"settings.notAFolder", "该路径不是文件夹，不能授权：{path}"};

}  // namespace quorvane::server::texts
