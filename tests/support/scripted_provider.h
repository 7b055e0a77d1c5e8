#pragma once
// An agent for tests: each prompt plays the first scripted turn whose `match` it contains. A
// turn emits its events (each after an optional delay), may wait for a gate, a file or the end
// of the turn, and then fails or answers. Event texts may name "{prompt}", "{model}", "{effort}"
// and "{remoteSessionId}", which are replaced by the request's values.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "provider/types.h"

namespace quorvane::testsupport {

struct ScriptedEvent {
  provider::StreamEvent event;
  std::chrono::milliseconds delay{0};  // waited before the event
};

struct ScriptedTurn {
  std::string match;  // a piece of the prompt; empty matches every prompt
  std::vector<ScriptedEvent> events;
  std::string answer;                // the final text of a successful turn
  std::string sessionId;             // the agent session id the turn reports (also when it fails)
  std::string gate;                  // wait until Release(gate) (in-process tests)
  std::string waitFile;              // wait until this file exists (tests of the program)
  bool blockUntilCancelled = false;  // after the events, wait for the end of the turn
  std::string failWith;              // fail with this text after the events
};

class ScriptedProvider : public provider::AgentProvider {
 public:
  ScriptedProvider(std::string id, std::vector<ScriptedTurn> turns, std::string name = "");

  std::string ID() const override { return id_; }
  provider::ProviderInfo Info() const override;
  provider::TurnOutcome RunTurn(const base::ContextPtr& ctx, const provider::TurnRequest& request,
                                const provider::EventCallback& emit) override;

  // Every request seen so far, in order.
  std::vector<provider::TurnRequest> Requests() const;
  // Turns inside RunTurn right now, and the most there ever were at once.
  int Running() const;
  int MaxRunning() const;
  // Opens a gate for every turn waiting on it now or later.
  void Release(const std::string& gate);

 private:
  const std::string id_;
  const std::string name_;
  const std::vector<ScriptedTurn> turns_;
  mutable std::mutex mu_;  // guards requests_, running_, maxRunning_ and released_
  std::condition_variable cv_;
  std::vector<provider::TurnRequest> requests_;
  int running_ = 0;
  int maxRunning_ = 0;
  std::set<std::string> released_;
};

// Reads a script file:
// {"id": "...", "name": "...", "turns": [{"match": "...", "events": [{"type": "...",
//  "text": "...", "toolName": "...", "remoteSessionId": "...", "delayMs": 0}], "answer": "...",
//  "sessionId": "...", "waitFile": "...", "block": false, "fail": "..."}]}
base::Result<std::shared_ptr<ScriptedProvider>> LoadScriptedProvider(const std::string& path);

}  // namespace quorvane::testsupport
