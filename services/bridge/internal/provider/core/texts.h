#pragma once
// The texts of a turn that every provider shows alike: the risk reasons of the approval cards,
// the end of an agent for a runaway line and the steps of a print-mode turn. They are the system's own words (Chinese); the console's
// English page looks each one up in its dictionary (i18n/rows_bridge.js), so a text reworded
// here needs its row there as well. A text that ends in a space has a name joined after it.

namespace quorvane::provider::texts {

// Risk reasons, one per rule of the risk guard.
inline constexpr char kRiskRecursiveDelete[] = "强制递归删除文件 (rm -rf)";
inline constexpr char kRiskRecursiveRemoveItem[] = "强制递归删除目录 (Remove-Item / del)";
inline constexpr char kRiskForcePush[] = "强制推送覆盖远端分支 (git push --force)";
inline constexpr char kRiskHardReset[] = "强制重置工作区丢弃本地改动 (git reset --hard)";
inline constexpr char kRiskCleanUntracked[] = "永久清理未跟踪文件 (git clean -f)";
inline constexpr char kRiskDropDatabase[] = "破坏性数据库表/库删除操作 (DROP/TRUNCATE)";
inline constexpr char kRiskKubectlDelete[] = "删除 Kubernetes 资源 (kubectl delete)";
inline constexpr char kRiskDockerPrune[] = "清理 Docker 镜像与容器数据 (docker system prune)";
inline constexpr char kRiskDiskFormat[] = "磁盘格式化或底层覆写命令";
inline constexpr char kRiskShutdown[] = "系统关机或重启命令";
inline constexpr char kRiskChmod777[] = "递归放开全目录 777 权限";

// A long-lived agent ended for a line of output over the limit: its name, then the limit in
// MiB.
inline constexpr char kAgentLineTooLong[] = "{} 输出了超过 {} MiB 的单行内容，已被停止";

// Steps of a turn.
inline constexpr char kCallingTool[] = "调用工具 ";
inline constexpr char kClaudeReasoning[] = "Claude 正在深度推理...";

}  // namespace quorvane::provider::texts
