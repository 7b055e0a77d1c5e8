#pragma once
// The provider contract: what a turn is asked and answers, the events it streams, how an agent
// describes itself, and the interface every agent adapter implements.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace quorvane::provider {

class ACPClient;

// A request for the user's decision. No JSON form.
struct ApprovalPrompt {
  std::string sessionId;   // the session; for an agent's tool call, the agent's session id
  std::string providerId;  // the agent id ("terminal" for terminal commands)
  std::string title;       // a short heading
  std::string reason;      // the matched rule's reason
  std::string command;     // the text the guard examined
  std::string riskLevel;   // the matched rule's level
};

// Blocks until the user decides, the context ends or the broker fails. Only a value of true
// allows; false or an error denies.
using ApprovalHandler =
    std::function<base::Result<bool>(const base::ContextPtr& ctx, const ApprovalPrompt& prompt)>;

// One prompt for an agent. No JSON form.
struct TurnRequest {
  std::string prompt;           // passed to the agent unchanged
  std::string workdir;          // the workspace directory of the turn
  std::string remoteSessionId;  // the agent's own session or thread id; empty starts a new one
  std::string model;            // the agent's default when IsDefaultModel says so
  std::string reasoningEffort;  // each agent normalises it
  std::string permissionMode;   // "readonly" (trimmed, any case) asks for a read-only turn
  // Asks the user about a risky tool call of the agent during this turn; call it outside any
  // lock. Empty when nobody can be asked: the call is then denied.
  ApprovalHandler approve;
};

// The one rule for the model that asks for no model at all, so that the agent keeps its own
// default: `model`, as given, is empty, exactly "default" (the id the agents' model lists give
// their default) or begins with "MODEL_" (a placeholder id).
bool IsDefaultModel(std::string_view model);
// The model a turn asks its agent for: `model` trimmed, and empty for the agent's default.
std::string ChosenModel(std::string_view model);
// The folder a turn works in: `workdir` trimmed, and the bridge's current folder when empty.
std::string TurnWorkdir(std::string_view workdir);

// What a turn gives back. No JSON form.
struct TurnResult {
  std::string assistantText;    // the final answer, trimmed of surrounding white space
  std::string remoteSessionId;  // the agent's session or thread id of this turn
};

// A turn's outcome. A failing turn may still carry the answer text and session id gathered so
// far, so the result is kept beside the error instead of being replaced by it.
struct TurnOutcome {
  TurnResult result;
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
};

// Event types. Agents emit the first five; the run machinery adds the rest.
inline constexpr std::string_view kEventStatus = "status";
inline constexpr std::string_view kEventSession = "session";
inline constexpr std::string_view kEventDelta = "delta";
inline constexpr std::string_view kEventThought = "thought";
inline constexpr std::string_view kEventTool = "tool";
inline constexpr std::string_view kEventUserPrompt = "user_prompt";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventDone = "done";
inline constexpr std::string_view kEventQueued = "queued";
inline constexpr std::string_view kEventIdle = "idle";

// One event of a running turn.
struct StreamEvent {
  std::string type;
  std::string text;
  std::string toolName;
  std::string remoteSessionId;
  // The catalogue text that `text` words, when it is one: only the console's plain frames carry
  // its code and values; ToJson, devices' frames and stored records keep the words alone.
  std::shared_ptr<const base::Text> coded = nullptr;

  // An event whose text is a catalogue text.
  static StreamEvent Said(std::string_view type, base::Text said, std::string toolName = {});

  // Keys type, text, toolName, remoteSessionId in this order; all but type left out when empty.
  base::Json ToJson() const;
  // Reads the same keys; a missing key or null reads as empty. Not an object, or a key of
  // another type than text, is an error.
  static base::Result<StreamEvent> FromJson(const base::Json& value);

  // Equal words and fields; a coded text counts by its code.
  bool operator==(const StreamEvent& other) const;
};

// Receives a turn's events one at a time, synchronously and in order. It runs on the agent's
// reader or on the turn's own task, so it must not block for long and must not call back into
// the same agent.
using EventCallback = std::function<void(const StreamEvent&)>;

// One model the user can pick.
struct ModelOption {
  std::string id;
  std::string name;
  std::vector<std::string> reasoningLevels;
  std::string defaultReasoning;

  // Keys id, name (always), reasoningLevels, defaultReasoning (left out when empty).
  base::Json ToJson() const;

  bool operator==(const ModelOption&) const = default;
};

// What the console and devices are told about one agent.
struct ProviderInfo {
  std::string id;
  std::string name;
  bool available = false;  // the agent's program was found
  bool running = false;    // a long-lived process of the agent runs
  int64_t pid = 0;         // that process's id
  std::string protocol;    // "acp", "app-server", "stream-json" or "cli"
  bool custom = false;     // a custom agent of acp-agents.json
  std::string binaryPath;
  std::string version;       // the version line the program printed
  std::string cleanVersion;  // the semantic version inside `version`
  bool hasCli = false;
  bool hasDesktop = false;
  bool desktopInstallable = false;
  std::string installMethod;
  std::string packageName;
  std::string homepage;
  std::string installHint;
  std::string loginHint;
  std::string description;
  std::vector<ModelOption> models;

  // Keys in the field order above; id, name, available and description always written, every
  // other key left out when empty, false or zero.
  base::Json ToJson() const;

  bool operator==(const ProviderInfo&) const = default;
};

// One agent the bridge can drive. Implementations are shared by all sessions and tasks, so
// every method may be called from several threads at once.
class AgentProvider {
 public:
  virtual ~AgentProvider() = default;

  // The agent id: "antigravity", "codex", "dsh", "workbuddy", "claude", "opencode" or a custom
  // agent's id.
  virtual std::string ID() const = 0;
  // The agent as detected now. Never fails: a missing agent gives `available` false.
  virtual ProviderInfo Info() const = 0;
  // Runs one prompt; `ctx` bounds the turn. `emit` receives the turn's events.
  virtual TurnOutcome RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                              const EventCallback& emit) = 0;
};

// An agent that keeps a long-lived Agent Client Protocol process shared by its sessions
// (OpenCode, WorkBuddy, custom agents). The registry starts, pins and warms that process.
class ACPManagedProvider : public AgentProvider {
 public:
  // The agent's shared client; an error when its program is not found. The client belongs to
  // the provider's host: use it only while the provider is registered.
  virtual base::Result<std::shared_ptr<ACPClient>> SharedClient() const = 0;
};

}  // namespace quorvane::provider
