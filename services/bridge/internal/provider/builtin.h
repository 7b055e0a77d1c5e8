#pragma once
// The six built-in agents' providers (their ids and flags: builtin_agents.h).

#include <memory>
#include <vector>

#include "provider/core/builtin_agents.h"
#include "provider/core/types.h"

namespace quorvane::provider {

// Antigravity, Codex, DeepSeek Harness, WorkBuddy, Claude Code and OpenCode, in this order
// (the start-up order). Each detects its program through the host of the registry it is
// registered with.
std::vector<std::shared_ptr<AgentProvider>> BuiltinProviders();

}  // namespace quorvane::provider
