#pragma once
// Agents' desktop applications from their vendors' update feeds, and the agent terminal.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provider/download.h"

namespace quorvane::provider {

struct FeedRelease {
  std::string version;      // "" when the feed names none
  std::string downloadURL;  // absolute, https://
  std::string sha512;       // standard base64, as in the feed
};
// Reads the three values out of an update feed in the YAML layout the feeds publish; relative
// addresses resolve against `feedURL`.
base::Result<FeedRelease> parseElectronUpdaterFeed(std::string_view text, std::string_view feedURL);

// Reads the feed, downloads the installer into a private temporary folder, checks its SHA-512
// and runs it with "/S". Gives the version (the feed's, or "latest"). The installer never stays
// on disk.
base::Result<std::string> InstallDesktopFromFeed(const base::ContextPtr& ctx,
                                                 const std::string& feedURL,
                                                 const ProgressFunc& progress);

// Opens a terminal window in `dir` (the home folder when it is not a directory) that shows a
// banner and runs the agent's log-in command; an empty id opens the general terminal. Fails
// with "不支持打开该智能体终端: %s" for an id without a catalog row, when no display is
// available, or when the terminal cannot start.
base::Status OpenProviderTerminal(std::string_view id, std::string_view dir);

// The text made safe to place inside a command line: quotes, "%", CR and LF removed, "&", "|",
// "<" and ">" made blanks, trimmed.
std::string sanitizeCmdArg(std::string_view text);

}  // namespace quorvane::provider
