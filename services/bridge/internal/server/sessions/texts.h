#pragma once
// The texts of the session routes. They are the system's own words (Chinese) and go to the
// phone only.

namespace quorvane::server::texts {

inline constexpr char kQueuedOnComputer[] = "已加入电脑端发送队列";

}  // namespace quorvane::server::texts
