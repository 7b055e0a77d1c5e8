#pragma once
// The statuses of an ACP agent's turn. Each is an fmt format string whose `{}` is the agent's
// display name. They are the system's own words (Chinese); the console's English page looks each
// one up in its dictionary (i18n/rows_bridge.js), so a text reworded here needs its row there.

namespace quorvane::provider::texts {

inline constexpr char kAcpCreatingSession[] = "正在创建 {} 会话...";
inline constexpr char kAcpReloadingSession[] = "检测到 PC 端已更新 {} 会话，正在重载最新磁盘上下文防覆盖...";
inline constexpr char kAcpReusingWarmSession[] = "正在复用预热中的 {} 会话...";
inline constexpr char kAcpReconnectingSession[] = "正在连接原 {} 会话...";
inline constexpr char kAcpThinking[] = "{} 正在思考...";
inline constexpr char kAcpRestoringSession[] = "{} 进程断开，正在自动恢复会话...";
// Shown as it stands (no name).
inline constexpr char kAcpReasoning[] = "正在深度推理...";

}  // namespace quorvane::provider::texts
