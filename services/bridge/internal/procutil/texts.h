#pragma once
// The texts of the runtime folder's checks, which the install dialog and the settings show.
// They are the system's own words (Chinese); the console's English page looks each one up in
// its dictionary (i18n/rows_bridge.js), so a text reworded here needs its row there as well.
// All are fmt format strings.

namespace quorvane::procutil::texts {

inline constexpr char kBadInstallDir[] = "无效的安装目录路径: {}";
inline constexpr char kDirNotCreatable[] = "无法创建或写入目录 ({}): {}";
inline constexpr char kDirNotWritable[] = "目录没有写权限 ({}): {}";
inline constexpr char kSaveRuntimeDirFailed[] = "保存运行目录配置失败: {}";
inline constexpr char kRuntimeDirUncheckable[] = "运行目录无法检查 ({}): {}";
inline constexpr char kRuntimeDirForeign[] = "运行目录不安全（不属于当前用户）: {}";
inline constexpr char kRuntimeDirShared[] = "运行目录不安全（其他用户可写）: {}";

}  // namespace quorvane::procutil::texts
