#pragma once
// The six built-in agents.

#include <memory>
#include <vector>

#include "provider/types.h"

namespace quorvane::provider {

// Antigravity, Codex, DeepSeek Harness, WorkBuddy, Claude Code and OpenCode, in this order
// (the start-up order). WorkBuddy and Claude Code detect their programs and run turns; the
// others are not detected yet: each reports itself not installed, and its turns fail with
// "provider <id> is not installed on this computer". The agents that detect their programs
// use the host of the registry they are registered with.
std::vector<std::shared_ptr<AgentProvider>> BuiltinProviders();

}  // namespace quorvane::provider
