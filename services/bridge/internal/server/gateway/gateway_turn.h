#pragma once
// One turn of the local API: runs the agent's turn directly (no run, queue, hub event, risk
// check or diagnostics entry) and answers as a chat completion, whole or as a stream of chunks.
//
// The agent's callback never blocks: it only queues into a bounded per-request buffer, which
// the request's task drains; that task alone writes the reply and saves the agent session. A
// client that stops reading until the buffer passes its cap has its turn cancelled; a client
// that goes away ends the turn through the request's context.

#include <cstddef>
#include <memory>
#include <string>

#include "base/task_group.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "provider/core/types.h"

namespace quorvane::server {

class GatewaySessions;

// Bytes of agent text a request may hold queued for a client that does not read.
inline constexpr size_t kGatewayBufferBytes = 8 << 20;
// Bytes of text (answer and reasoning) one turn may produce: far more than any whole reply
// needs. Past it the agent is stopped and the turn ends with an error, so that an agent that
// never stops talking cannot fill the bridge's memory.
inline constexpr size_t kGatewayTurnTextBytes = 16 << 20;

struct GatewayTurnDeps {
  GatewaySessions& sessions;
  base::TaskGroup& tasks;  // runs the agent's turn
  size_t bufferBytes = kGatewayBufferBytes;
  size_t turnTextBytes = kGatewayTurnTextBytes;
};

struct GatewayTurn {
  std::shared_ptr<provider::AgentProvider> provider;
  std::string agentId;
  bool stream = false;
  std::string model;       // the request's `model` as given
  std::string sessionKey;  // empty: nothing is saved
  std::string workdir;     // the checked folder
  provider::TurnRequest request;
};

// Writes the whole reply. The caller holds the session key's lock for the call.
void executeGatewayTurn(const GatewayTurnDeps& deps, httpx::ResponseWriter& w, httpx::Request& r,
                        GatewayTurn turn);

// "chatcmpl-" + the first 12 characters of a new version 4 UUID ("xxxxxxxx-xxx").
std::string newCompletionID();

}  // namespace quorvane::server
