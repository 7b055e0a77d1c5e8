#pragma once
// The six built-in agents.

#include <memory>
#include <vector>

#include "provider/types.h"

namespace quorvane::provider {

// Antigravity, Codex, DeepSeek Harness, WorkBuddy, Claude Code and OpenCode, in this order
// (the start-up order). Codex is not detected yet: it reports itself not installed and its
// turns fail with "provider codex is not installed on this computer". The others detect their
// programs through the host of the registry they are registered with.
std::vector<std::shared_ptr<AgentProvider>> BuiltinProviders();

}  // namespace quorvane::provider
