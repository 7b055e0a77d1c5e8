#pragma once
// The statuses of an ACP agent's turn that name no agent (those that do are the turn statuses
// of provider/core/texts.h). They are the system's own words (Chinese); the console's English
// page looks each one up in its dictionary (i18n/rows_bridge.js), so a text reworded here needs
// its row there.

namespace quorvane::provider::texts {

// Shown as it stands (no name).
inline constexpr char kAcpReasoning[] = "正在深度推理...";

}  // namespace quorvane::provider::texts
