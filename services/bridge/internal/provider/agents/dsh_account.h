#pragma once
// DeepSeek Harness: finding its program, carrying the web log-in's account choice over to the
// profile the bridge runs it with, the log-in hint for its authentication failures, and the
// mapping of reasoning efforts to its levels.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "provider/detect/detect.h"

namespace quorvane::provider {

// The first line of the acp profile's patch file that the bridge writes; a file without it
// but with a "provider:" line is the user's own.
inline constexpr std::string_view kDshManagedMarker =
    "# managed-by: quorvane (auto-inherited from web profile)";

// What the web profile's patch file says about the account.
struct DshWebAccount {
  bool usesAccount = false;  // a "provider: deepseek-account" line (any case)
  std::string model;         // the first non-empty "model:" value; "deepseek-flash" when none

  bool operator==(const DshWebAccount&) const = default;
};

// Reads plain "key: value" lines only (trimmed, quotes stripped from the value); comments,
// blank lines and lines without ":" are skipped; the YAML structure is not interpreted.
DshWebAccount parseDshWebAccountConfig(std::string_view text);

// The five lines the bridge writes into the acp profile's patch file for `model`.
std::string dshACPProfileContent(std::string_view model);

// Copies the web profile's account choice into <home>/.dsh/profiles/acp/cordis.patch.yml
// (file 0600, a missing folder made 0755, replaced through a temporary file). Nothing happens
// with an API key, a blank home, a web profile that is unreadable or does not use the
// account, an acp file that is the user's own or that exists but cannot be read, or one that
// already holds the content. True only when the file was written; failures are silent.
bool syncDshWebAccountToACP(const std::string& home, bool hasApiKey);
// The same for the user's home folder, with the API key taken from DEEPSEEK_API_KEY (non-blank).
bool syncDshHostAccount();

// The log-in hint wrapping `cause`, of kind kUnauthenticated: its message ends with the cause's
// message in brackets, and Cause() gives the cause back (Is finds the cause's kind too).
base::Error dshAuthError(const base::Error& cause);
bool isDshAuthError(const base::Error& err);

// A log-in or key failure (by its text) becomes a dshAuthError; every other error, and one
// that already is a dshAuthError, is returned unchanged. No error gives no error.
base::Error formatDshError(const base::Error& err);
std::optional<base::Error> formatDshError(const std::optional<base::Error>& err);

// The effort sent to the agent: "off", "low", "high", "max", or "" for none.
std::string normalizeDshEffort(std::string_view effort);

// The dsh program on the search path, else the first desktop or npm launcher that exists (the
// launcher itself, with an empty version, when the search does not take it). Empty when none.
DetectedBinary detectDsh(DetectionCache& cache);

}  // namespace quorvane::provider
