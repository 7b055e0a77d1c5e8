#pragma once
// The agent area's state: the agent list and the host's tools as the console shows them, and the
// custom agents kept in acp-agents.json together with their entries in the registry.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "provider/agents/custom_agents.h"
#include "provider/detect/detect.h"

namespace quorvane::provider {
class Registry;
}

namespace quorvane::server {

class Settings;

class AgentState {
 public:
  struct Deps {
    std::shared_ptr<provider::Registry> registry;  // may be null
    Settings& settings;                            // the custom agents' file
  };
  explicit AgentState(Deps deps) : deps_(std::move(deps)) {}

  // The registry; an error when the server has none.
  base::Result<provider::Registry*> registry() const;
  // The agents of the registry, each as the console lists it (empty without a registry).
  base::Json providersJson() const;
  // The host's tools and runtimes, as detected (from the cache unless it was cleared).
  base::Json envJson();
  // Forgets the programs found so far, so that the next look-up searches afresh.
  void clearCache();

  // The custom agents of acp-agents.json (none when the file is missing or unreadable).
  std::vector<provider::CustomACPAgentConfig> listCustom() const;
  // Validates `config` and writes it to acp-agents.json, in place of the record with its id or
  // after the others, then registers it; gives the record as stored. A refused record is a
  // kInvalid error; a file that cannot be read or written is left as it is and reported.
  base::Result<provider::CustomACPAgentConfig> saveCustom(
      const provider::CustomACPAgentConfig& config) EXCLUDES(customMu_);
  // Removes the custom agent `id` (lower-cased, trimmed) from acp-agents.json and from the
  // registry. A built-in agent's id is a kInvalid error.
  base::Status deleteCustom(const std::string& id) EXCLUDES(customMu_);

 private:
  bool isBuiltin(const std::string& id) const;

  Deps deps_;  // fixed at construction
  // Serialises the read-modify-write of acp-agents.json by saveCustom and deleteCustom, with
  // the registry change that follows each write, so that two requests at once never lose each
  // other's change and the file and the registry end in the same order. The file is what it
  // orders, so no field carries it; no server lock is taken while it is held.
  base::Mutex customMu_;
  // The host's detection without a registry; it locks itself.
  provider::DetectionCache fallbackDetection_;
};

}  // namespace quorvane::server
