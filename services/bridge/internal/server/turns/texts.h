#pragma once
// The texts of a turn's risk check and approval, and of how it ended. They are the system's own
// words (Chinese); the console's English page looks each plain one up in its dictionary
// (i18n/rows_bridge.js), so a text reworded here needs its row there as well. A text with a code
// and named fields is worded by the console from its row of the code (i18n/rows_codes.js), also
// when a stored turn ends with it.

#include "base/text.h"

namespace quorvane::server::texts {

inline constexpr base::TextDef kRiskWaiting{"turn.riskWaiting", "⚠️ 检测到高风险操作，等待人工审批：{reason}"};
inline constexpr base::TextDef kRiskNotApproved{"turn.riskNotApproved", "高风险操作审批未通过：{cause}"};
inline constexpr char kRiskRejected[] = "已拒绝高风险操作";
inline constexpr char kRiskApproved[] = "✅ 审批已通过，继续执行中...";

// How a turn ended, as a session's stored record says it (in brackets, as the answer's last
// paragraph) when it was not by the agent's error.
inline constexpr char kTurnStopped[] = "已中断当前任务";
inline constexpr char kTurnShutDown[] = "Bridge 已退出，任务随之结束";

}  // namespace quorvane::server::texts
