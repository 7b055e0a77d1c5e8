#pragma once
// The texts of a turn's risk check and approval. They are the system's own words (Chinese); the
// console's English page looks each one up in its dictionary (i18n/rows_bridge.js), so a text
// reworded here needs its row there as well. A text that ends in a colon has a reason or cause
// joined after it.

namespace quorvane::server::texts {

inline constexpr char kRiskWaiting[] = "⚠️ 检测到高风险操作，等待人工审批：";
inline constexpr char kRiskNotApproved[] = "高风险操作审批未通过：";
inline constexpr char kRiskRejected[] = "已拒绝高风险操作";
inline constexpr char kRiskApproved[] = "✅ 审批已通过，继续执行中...";

}  // namespace quorvane::server::texts
