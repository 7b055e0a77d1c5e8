#pragma once
// The texts of a turn that every provider shows alike: the risk reasons of the approval cards,
// the end of an agent for a runaway line, and the statuses and steps of a turn. They are the system's own words (Chinese); the console's
// English page looks each one up in its dictionary (i18n/rows_bridge.js), so a text reworded
// here needs its row there as well. A text that ends in a space has a name joined after it.

#include "base/text.h"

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

// A long-lived agent ended for a line of output over the limit (in MiB); a turn that ends by it
// keeps it as its stored ending, which the console words from the code again.
inline constexpr base::TextDef kAgentLineTooLong{"turn.agentLineTooLong", "{agent} 输出了超过 {limit} MiB 的单行内容，已被停止"};

// The statuses of a turn, each with a stable code and the agent's display name, which the
// console words from its row of the code (i18n/rows_codes.js).
inline constexpr base::TextDef kTurnStarting{"turn.starting", "正在启动 {agent}..."};
inline constexpr base::TextDef kTurnCreatingSession{"turn.creatingSession", "正在创建 {agent} 会话..."};
inline constexpr base::TextDef kTurnReconnecting{"turn.reconnecting", "正在连接原 {agent} 会话..."};
inline constexpr base::TextDef kTurnReusingWarmSession{"turn.reusingWarmSession", "正在复用预热中的 {agent} 会话..."};
inline constexpr base::TextDef kTurnReloadingSession{
    "turn.reloadingSession", "检测到 PC 端已更新 {agent} 会话，正在重载最新磁盘上下文防覆盖..."};
inline constexpr base::TextDef kTurnThinking{"turn.thinking", "{agent} 正在思考..."};
inline constexpr base::TextDef kTurnReasoning{"turn.reasoning", "{agent} 正在深度推理..."};
inline constexpr base::TextDef kTurnRestoringSession{"turn.restoringSession", "{agent} 进程断开，正在自动恢复会话..."};
inline constexpr base::TextDef kTurnModelFallback{"turn.modelFallback",
                                                 "模型 {model} 当前 CLI/账号不可用，已自动切回 {fallback} 重试..."};

// A step of a turn that names the tool it calls.
inline constexpr base::TextDef kCallingTool{"turn.callingTool", "调用工具 {tool}"};

}  // namespace quorvane::provider::texts
