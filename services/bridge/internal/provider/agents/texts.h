#pragma once
// The texts of the built-in and custom agents: a missing CLI, a sign-in that is needed, the
// start of a turn and the checks of a custom agent's record. They are the system's own words
// (Chinese); the console's English page looks each one up in its dictionary
// (i18n/rows_bridge.js), so a text reworded here needs its row there as well.

#include "base/text.h"

namespace quorvane::provider::texts {

inline constexpr char kClaudeMissing[] = "未检测到 claude CLI，请在电脑端安装 Claude Code 后重试";
inline constexpr char kWorkBuddyNotSignedIn[] =
    "WorkBuddy CLI 尚未授权登录（桌面客户端凭证与命令行隔离）。请在本机终端运行 codebuddy "
    "完成 /login 登录，或配置 CODEBUDDY_API_KEY 环境变量后重试。";
inline constexpr char kWorkBuddyMissing[] =
    "未检测到 codebuddy / workbuddy CLI，请安装 WorkBuddy 桌面端或运行: npm i -g "
    "@tencent-ai/codebuddy-code";
inline constexpr char kWorkBuddyMissingForAcp[] =
    "未检测到 codebuddy / workbuddy CLI，请先安装: npm i -g @tencent-ai/codebuddy-code";
inline constexpr char kAgyMissing[] = "未检测到 agy CLI，请在电脑端安装 Antigravity CLI 后重试";
inline constexpr char kOpenCodeMissing[] = "未检测到 OpenCode CLI，请先安装 OpenCode Desktop 或 opencode CLI";
inline constexpr char kDshMissing[] = "未检测到 DeepSeek Harness (dsh)，请先安装 DeepSeek Harness 桌面端或 dsh CLI";
// The sign-in hint wraps the agent's own error; a turn that ends by it keeps it as its stored
// ending, which the console words from the code again.
inline constexpr base::TextDef kDshAuthHint{
    "agent.dshSignIn",
    "DeepSeek Harness (dsh) 尚未登录或缺少 API Key：请点击 dsh 的绿色「CLI版」标签（自动打开 dsh "
    "--profile web 完成网页登录），或配置 DEEPSEEK_API_KEY 后重试。（原始错误: {cause}）"};

// Custom agents: each with a stable code and named fields, which the console words from its row
// of the code (i18n/rows_codes.js).
inline constexpr base::TextDef kCustomCommandNotFound{"agent.customCommandNotFound", "未找到自定义 ACP 命令: {command}"};
inline constexpr base::TextDef kCustomIdInvalid{"agent.customIdInvalid", "id 必须为 2~32 位小写字母、数字、- 或 _"};
inline constexpr base::TextDef kCustomIdReserved{"agent.customIdReserved", "id \"{id}\" 为内置保留名称"};
inline constexpr base::TextDef kCustomCommandRequired{"agent.customCommandRequired", "command 不能为空"};

}  // namespace quorvane::provider::texts
