#pragma once
// An agent for tests: each prompt plays the first scripted turn whose `match` it contains. A
// turn emits its events (each after an optional delay), may wait for a gate, a file or the end
// of the turn, and then fails or answers. Event texts may name "{prompt}", "{model}", "{effort}"
// and "{remoteSessionId}", which are replaced by the request's values, and "{running}", the
// number of this agent's turns running at that moment.
//
// With a shared reader, every turn's events are delivered by one thread of the provider, one
// after the other, as agents with a long-lived process deliver them from their output reader: a
// callback that blocks holds up every turn of the agent.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "provider/core/types.h"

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
  bool deaf = false;                 // the wait for waitFile ignores the end of the turn
  bool blockUntilCancelled = false;  // after the events, wait for the end of the turn
  std::string failWith;              // fail with this text after the events
};

struct ScriptedOptions {
  std::vector<provider::ModelOption> models;  // the agent's models in its description
  bool sharedReader = false;                  // one emitting thread for every turn
};

class ScriptedProvider : public provider::AgentProvider {
 public:
  ScriptedProvider(std::string id, std::vector<ScriptedTurn> turns, std::string name = "",
                   ScriptedOptions options = {});
  ~ScriptedProvider() override;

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
  // Hands `ev` to `emit`, on the shared reader when there is one (waiting until delivered).
  void deliver(const provider::EventCallback& emit, const provider::StreamEvent& ev);
  void readerLoop();

  const std::string id_;
  const std::string name_;
  const std::vector<ScriptedTurn> turns_;
  const ScriptedOptions options_;

  // The shared reader: a queue of deliveries, each done when its callback returned.
  struct Delivery {
    const provider::EventCallback* emit;
    provider::StreamEvent event;
    bool done = false;
  };
  std::mutex readerMu_;  // guards queue_ and stop_
  std::condition_variable readerCv_;
  std::deque<Delivery*> queue_;
  bool stop_ = false;
  std::thread reader_;  // started at construction with a shared reader, joined at destruction
  mutable std::mutex mu_;  // guards requests_, running_, maxRunning_ and released_
  std::condition_variable cv_;
  std::vector<provider::TurnRequest> requests_;
  int running_ = 0;
  int maxRunning_ = 0;
  std::set<std::string> released_;
};

// Reads a script file:
// {"id": "...", "name": "...", "turns": [{"match": "...", "events": [{"type": "...",
//  "text": "...", "toolName": "...", "remoteSessionId": "...", "code": "...", "args": {...},
//  "delayMs": 0, "repeat": 1}],
//  "answer": "...",
//  "sessionId": "...", "waitFile": "...", "block": false, "fail": "..."}]}
base::Result<std::shared_ptr<ScriptedProvider>> LoadScriptedProvider(const std::string& path);

}  // namespace quorvane::testsupport
