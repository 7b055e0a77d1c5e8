#pragma once
// Codex, driven through its app-server (codex_app_server.h): the executable chosen between the
// command line on the search path and a desktop copy by version, model fallbacks when Codex
// refuses a model, and one `codex exec --json` run when the installed Codex has no app-server
// or its handshake fails.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/detect/detect.h"
#include "provider/host/host.h"
#include "provider/core/types.h"

namespace quorvane::provider {

struct CodexSemver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string pre;  // with its leading "-"; empty for a release
  bool found = false;
};
// The first "N.N.N[-tag]" anywhere in the text; build metadata after "+" is not part of it.
CodexSemver parseCodexSemver(std::string_view text);
// Whether version text a is newer than b: an unreadable a never is, an unreadable b always is;
// a release beats its pre-releases; pre-release tags compare byte-wise.
bool isNewerCodexVersion(std::string_view a, std::string_view b);

// The command-line Codex wins unless a desktop copy is strictly newer (or there is no command
// line Codex); desktop entries without a path are skipped.
DetectedBinary chooseCodexBinary(const DetectedBinary& cli,
                                 const std::vector<DetectedBinary>& desktops);
// The command line on the search path and the desktop copies, through the cache.
DetectedBinary detectCodexBinary(DetectionCache& cache);

// The models tried after Codex refused `asked`: Codex's default (""; only when a model was
// asked), then up to two catalog ids other than the asked one, else "gpt-6-sol".
std::vector<std::string> codexModelCandidates(std::string_view asked,
                                              const std::vector<std::string>& catalog);

// The `codex exec --json` command line after the program. Thread id and model are checked;
// every value from the request is an option's value or comes after "--".
base::Result<std::vector<std::string>> buildCodexExecArgs(const TurnRequest& request);
// What an exec run gathered; the answer untrimmed.
struct CodexExecState {
  std::string answer;
  std::string sessionId;
};
void parseCodexExecLine(std::string_view line, CodexExecState& state, const EventCallback& emit);
// One exec run of the turn; its tree ends with ctx.
TurnOutcome runExecFallback(const base::ContextPtr& ctx, const std::string& bin,
                            const TurnRequest& request, const EventCallback& emit);

class CodexProvider : public AgentProvider, public HostedProvider {
 public:
  explicit CodexProvider(std::shared_ptr<ProviderHost> host = nullptr)
      : HostedProvider(std::move(host)) {}

  std::string ID() const override { return "codex"; }
  ProviderInfo Info() const override;
  TurnOutcome RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                      const EventCallback& emit) override;
};

}  // namespace quorvane::provider
