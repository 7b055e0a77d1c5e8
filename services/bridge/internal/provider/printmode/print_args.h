#pragma once
// The command lines of print-mode agents (one process per turn). Text from a device never
// becomes an option of the agent program: a session id or model the device sends is checked
// against its character set before it is placed after its option, and the prompt comes last,
// after "--".

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/core/types.h"

namespace quorvane::provider {

// The ids a device passes after an option are checked against their character sets: a letter
// or digit first, then letters, digits and "._:-" for a session id, and also "/@+[]" for a
// model; at most 128 characters. Failures are kInvalid errors "invalid remote session id" and
// "invalid model id".
base::Status checkRemoteSessionId(std::string_view id);
base::Status checkModelId(std::string_view model);

// Whether the turn asks for read-only work: "readonly", trimmed, in any letter case.
bool isReadOnlyTurn(const TurnRequest& request);

// Builds one command line in order. The first failed check is kept: nothing more is added, and
// prompt() returns the failure.
class PrintArgs {
 public:
  // `leading` comes first, before any option (the script a runtime such as node runs).
  explicit PrintArgs(std::vector<std::string> leading = {});

  // The agent's own options: fixed text of the bridge, never device text.
  PrintArgs& options(std::initializer_list<std::string_view> options);
  // The options for the turn's permission: `readOnly` for a read-only turn, else `full`.
  PrintArgs& permission(const TurnRequest& request,
                        std::initializer_list<std::string_view> readOnly,
                        std::initializer_list<std::string_view> full);
  // `option id` for a session to resume; nothing for an empty id. Checked with
  // checkRemoteSessionId.
  PrintArgs& sessionId(std::string_view option, std::string_view id);
  // `option model`; nothing for an empty model. Checked with checkModelId.
  PrintArgs& model(std::string_view option, std::string_view model);
  // `option value` for a value the bridge picked from a fixed set (an effort level); nothing
  // for an empty value.
  PrintArgs& value(std::string_view option, std::string_view value);

  // The command line, ending with "--" and the prompt unchanged; or the first failed check.
  base::Result<std::vector<std::string>> prompt(std::string_view prompt) const;

 private:
  std::vector<std::string> args_;
  std::optional<base::Error> error_;  // the first failed check
};

// The stream-json print-mode start that Claude Code and WorkBuddy share: `leading`, then
// "-p --output-format stream-json --verbose --include-partial-messages", "--permission-mode
// plan" for a read-only turn or "--dangerously-skip-permissions" otherwise, and "--resume <id>"
// for the request's session. The caller adds its model and options and ends with prompt().
PrintArgs streamJsonPrintArgs(std::vector<std::string> leading, const TurnRequest& request);

}  // namespace quorvane::provider
