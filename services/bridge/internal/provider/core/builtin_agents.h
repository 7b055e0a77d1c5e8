#pragma once
// The ids of the six built-in agents, with what each id means to the rest of the bridge.

#include <string_view>

namespace quorvane::provider {

// One built-in agent id and its flags. Every id in the table is built in: the delete route of
// the custom agents never removes an agent by one of these ids.
struct BuiltinAgent {
  std::string_view id;
  // The console state always names this id's session count (0 when none): the bridge reads
  // this agent's own session history, so the page shows a count for it even before any session.
  bool sessionsCounted;
  // A custom agent may not take this id. An id without the flag may be taken: the custom agent
  // is registered after the built-in ones and replaces the built-in agent of that id, which
  // users' saved agent files may rely on.
  bool reservedForCustom;
};

// In the start-up order of BuiltinProviders.
inline constexpr BuiltinAgent kBuiltinAgents[] = {
    {.id = "antigravity", .sessionsCounted = true, .reservedForCustom = true},
    {.id = "codex", .sessionsCounted = true, .reservedForCustom = true},
    {.id = "dsh", .sessionsCounted = true, .reservedForCustom = true},
    {.id = "workbuddy", .sessionsCounted = true, .reservedForCustom = true},
    {.id = "claude", .sessionsCounted = true, .reservedForCustom = true},
    // The bridge reads no session history of OpenCode's own, and a custom agent of this id
    // replaces the built-in one.
    {.id = "opencode", .sessionsCounted = false, .reservedForCustom = false},
};

// The table's row for id, or null when id is no built-in agent's.
constexpr const BuiltinAgent* FindBuiltinAgent(std::string_view id) {
  for (const BuiltinAgent& a : kBuiltinAgents) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

}  // namespace quorvane::provider
