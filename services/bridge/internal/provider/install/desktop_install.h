#pragma once
// Agents' desktop applications from their vendors' update feeds.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provider/install/download.h"

namespace quorvane::provider {

struct FeedRelease {
  std::string version;      // "" when the feed names none
  std::string downloadURL;  // absolute, https://
  std::string sha512;       // standard base64, as in the feed
};
// Reads the three values out of an update feed in the YAML layout the feeds publish; relative
// addresses resolve against `feedURL`.
base::Result<FeedRelease> parseElectronUpdaterFeed(std::string_view text, std::string_view feedURL);

// The installer's file name: the download address's last element when it ends in ".exe" (any
// letter case; a query string counts as part of it), else "quorvane-desktop-setup.exe".
std::string installerFileName(std::string_view downloadURL);

// Reads the feed (https:// only, at most 256 KiB), downloads the installer into a private 0700
// folder made with mkdtemp under the temporary folder, checks its SHA-512 against the feed's,
// makes it executable only then and runs it with "/S" under `ctx`. Progress lines every 10
// points when the reply states its length. Gives the version (the feed's, or "latest"). The
// installer and its folder never stay on disk. A program this system cannot start (a Windows
// installer) fails as "安装程序退出异常: ...".
base::Result<std::string> InstallDesktopFromFeed(const base::ContextPtr& ctx,
                                                 const std::string& feedURL,
                                                 const ProgressFunc& progress);

}  // namespace quorvane::provider
