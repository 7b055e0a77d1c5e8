#pragma once
// The texts of the runtime folder's checks, which the install dialog and the settings show.
// They are the system's own words (Chinese), each with a stable code and named fields; the
// console words them from its row of the code (i18n/rows_codes.js).

#include "base/text.h"

namespace quorvane::procutil::texts {

inline constexpr base::TextDef kBadInstallDir{"runtime.badInstallDir", "无效的安装目录路径: {cause}"};
inline constexpr base::TextDef kDirNotCreatable{"runtime.dirNotCreatable", "无法创建或写入目录 ({path}): {cause}"};
inline constexpr base::TextDef kDirNotWritable{"runtime.dirNotWritable", "目录没有写权限 ({path}): {cause}"};
inline constexpr base::TextDef kSaveRuntimeDirFailed{"runtime.saveFailed", "保存运行目录配置失败: {cause}"};
inline constexpr base::TextDef kRuntimeDirUncheckable{"runtime.uncheckable", "运行目录无法检查 ({path}): {cause}"};
inline constexpr base::TextDef kRuntimeDirForeign{"runtime.foreign", "运行目录不安全（不属于当前用户）: {path}"};
inline constexpr base::TextDef kRuntimeDirShared{"runtime.shared", "运行目录不安全（其他用户可写）: {path}"};

}  // namespace quorvane::procutil::texts
