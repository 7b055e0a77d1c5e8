#pragma once
// The texts of Codex turns: statuses, steps and failures. They are the system's own words
// (Chinese); the console's English page looks each one up in its dictionary
// (i18n/rows_bridge.js), so a text reworded here needs its row there as well.

namespace quorvane::provider::texts {

inline constexpr char kCodexMissing[] = "未检测到 codex CLI，请先安装并登录 Codex";
inline constexpr char kCodexDefaultModel[] = "Codex 默认模型";
inline constexpr char kCodexEditingFiles[] = "正在修改工作区文件";
inline constexpr char kCodexProcessDied[] = "codex app-server 进程意外退出，请重试";
inline constexpr char kCodexTurnFailed[] = "Codex 回合执行失败";
inline constexpr char kCodexQueued[] =
    "已通过官方 `codex queue` 将你的指令加入该 Codex 会话队列，电脑端正在按序处理。";
inline constexpr char kCodexQueueing[] = "检测到桌面端占用锁，尝试通过 codex queue 排队投递...";
inline constexpr char kCodexWriteLock[] =
    "该 Codex 会话正被电脑端 Codex App 占用写入锁，请先在桌面端关闭/切换该会话，或使用「主机 → "
    "官方远控」中的 Codex 官方 Remote";
inline constexpr char kCodexReloading[] = "检测到电脑端新对话，正在热重载 Codex 上下文...";

}  // namespace quorvane::provider::texts
