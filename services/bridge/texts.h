#pragma once
// The texts of the bridge's start: what binding the listening port found. They are the system's
// own words (Chinese), fmt format strings; the console's state carries the notice as it stands.

namespace quorvane::bridge::texts {

inline constexpr char kPortTaken[] = "指定端口 {} 已被占用：{}";
inline constexpr char kPortSwitched[] = "默认端口 {} 已被本机其他程序占用，已自动切换至 {}";
inline constexpr char kNoPortFree[] = "端口 {}-{} 均不可用：{}";

}  // namespace quorvane::bridge::texts
