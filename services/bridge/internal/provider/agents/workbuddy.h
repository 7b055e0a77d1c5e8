#pragma once
// WorkBuddy (CodeBuddy), driven through its command line in stream-json print mode, one process
// per turn. It also keeps a long-lived Agent Client Protocol process, used only for the
// registry's start button and session warm-up, never for turns.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "provider/acp/acp_client.h"
#include "provider/detect/detect.h"
#include "provider/host/host.h"
#include "provider/core/types.h"

namespace quorvane::provider {

// The found WorkBuddy command: the program, the arguments it needs before any of ours (the
// desktop script for node), and the version line.
struct WorkBuddyCommand {
  std::string command;
  std::vector<std::string> leadingArgs;
  std::string version;
};

class WorkBuddyProvider : public ACPManagedProvider, public HostedProvider {
 public:
  // Detection goes through the host's cache; a null host is one of the provider's own.
  explicit WorkBuddyProvider(std::shared_ptr<ProviderHost> host = nullptr)
      : HostedProvider(std::move(host)) {}

  std::string ID() const override { return "workbuddy"; }
  ProviderInfo Info() const override;
  // Fails at once, before any event, when no command is found or the request's session id or
  // model is not a valid id. The answer and session id gathered are returned with every other
  // failure. `emit` may be empty.
  TurnOutcome RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                      const EventCallback& emit) override;

  // The record of the detected command's Agent Client Protocol client (start button and
  // warm-ups only). Fails when no command is found.
  base::Result<ACPClientSpec> acpClientSpec() const;
  base::Result<std::shared_ptr<ACPClient>> SharedClient() const override;
};

// First success wins: the command on the search path; an npm or bundled-runtime launcher; the
// desktop application's script run by node (its version probe cached under "wb_mjs|..."). Empty
// command when none is found. Every look-up goes through `cache`.
WorkBuddyCommand detectCommand(DetectionCache& cache);

// The command line after the command: the leading arguments, the options (see
// streamJsonPrintArgs), "--model" for a model other than the defaults ("default",
// "default-model", "MODEL_..."; trimmed), and the prompt last, after "--". The reasoning effort
// is never passed. Fails with the check of a session id or model that is not a valid id.
base::Result<std::vector<std::string>> buildWorkBuddyStreamArgs(
    const std::vector<std::string>& leadingArgs, const TurnRequest& request);

// CODEBUDDY_CONFIG_DIR and WORKBUDDY_CONFIG_DIR pointing at <home>/.workbuddy when that folder
// exists, each unless the bridge's own variable of that name is set and not blank.
std::vector<std::pair<std::string, std::string>> workbuddyExtraEnv();

// The login hint for texts that say the command line is not logged in; other texts unchanged.
std::string formatWorkBuddyError(const std::string& text);

}  // namespace quorvane::provider
