#pragma once
// The texts of the device tools: terminal statuses and refusals (which the console's terminal
// also shows), and the answers of git commits, image uploads and previews (which go to the
// phone only). They are the system's own words (Chinese); the console's English page looks the
// terminal's up in its dictionary (i18n/rows_bridge.js), so a text reworded here needs its row
// there as well; a text with a code and named fields has its row of the code instead
// (i18n/rows_codes.js).

#include "base/text.h"

namespace quorvane::server::texts {

// The terminal.
inline constexpr base::TextDef kTerminalRiskWaiting{"terminal.riskWaiting", "⚠️ 检测到高风险终端命令，等待审批：{reason}"};
inline constexpr char kTerminalApprovalTitle[] = "远程终端高危命令";
inline constexpr char kTerminalRejected[] = "已拒绝执行高风险命令";
inline constexpr base::TextDef kTerminalNotApproved{"terminal.notApproved", "审批未通过：{cause}"};
inline constexpr char kTerminalApproved[] = "✅ 审批已通过，开始执行...";
inline constexpr char kTerminalInterrupted[] = "^C 已中断";
inline constexpr char kTerminalTimedOut[] = "⏱ 命令执行超时已终止";

// Git commits.
inline constexpr char kCommitMessageRequired[] = "提交说明不能为空";
inline constexpr char kCommitMessageTooLong[] = "提交说明不能超过 500 字";
inline constexpr char kNotGitRepo[] = "当前目录不是 Git 仓库";
inline constexpr char kNoFilesToCommit[] = "请至少选择一个待提交文件";

// Image uploads.
inline constexpr char kImageInvalid[] = "图片内容无效";
inline constexpr char kImageTooLarge[] = "单张图片不能超过 8MB";
inline constexpr char kImageSaveFailed[] = "保存图片失败";

// Previews.
inline constexpr char kPreviewPortRange[] = "端口 {} 不在允许预览范围内 (1024-65535)";
inline constexpr char kPreviewOwnPort[] = "禁止代理 Quorvane 自身管理端口 ({})";
inline constexpr char kPreviewBlockedPort[] = "出于安全策略，禁止代理高危数据库/远控端口 ({})";
inline constexpr char kPreviewBodyTooLarge[] = "预览响应体超过 10MB 限制";
inline constexpr char kPreviewRefused[] = "电脑本地端口 {} 未启动或拒绝连接 ({})";
inline constexpr char kPreviewsBusy[] = "同时进行的预览请求过多，请稍后重试";

}  // namespace quorvane::server::texts
