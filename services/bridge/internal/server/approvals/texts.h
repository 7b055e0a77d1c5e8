#pragma once
// The texts of an approval request itself: the heading of a request that names none, and the
// end of a wait that nobody answered. They are the system's own words (Chinese); the console's
// English page looks each one up in its dictionary (i18n/rows_bridge.js), so a text reworded
// here needs its row there as well.

namespace quorvane::server::texts {

inline constexpr char kApprovalTitle[] = "高风险操作审批";
inline constexpr char kApprovalTimedOut[] = "审批超时（5分钟未响应）";

}  // namespace quorvane::server::texts
