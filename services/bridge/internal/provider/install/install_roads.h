#pragma once
// The install procedures ("roads") of an agent or a managed runtime: install, upgrade, reinstall
// or uninstall an agent through npm, install its desktop app (from its feed or through winget),
// run the vendor's install script, or set up the managed Node.js or Git runtime. A road reports
// what it does through a progress callback: steps ("status"), output lines ("log"), and at the
// end exactly one result ("error" or "done").

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "provider/core/types.h"

namespace quorvane::provider {

struct InstallSpec;

// One report of a running road.
struct InstallProgress {
  enum class Kind {
    kStatus,  // a step begins
    kLog,     // a line of output or a command being run
    kError,   // the road failed (its last report)
    kDone,    // the road succeeded (its last report)
  };
  Kind kind = Kind::kLog;
  base::Text text;  // the catalogue's code and values with the words, or a plain output line
  // kError: the page to offer instead of the one-click install, when there is one to offer (it
  // may be empty where the road always offers one).
  std::optional<std::string> fallbackUrl;
  // kDone: the agents as the road leaves them.
  std::vector<ProviderInfo> providers;
};
// Called on the road's thread, or, while a process's output streams, on one task at a time.
using InstallProgressFunc = std::function<void(const InstallProgress&)>;

struct InstallRoadDeps {
  // The registry's side, each may be empty: forgets the agents' found programs (after an
  // install or removal), and lists the agents as they are now.
  std::function<void()> clearBinaryCache;
  std::function<std::vector<ProviderInfo>()> listAgents;
  base::TaskGroup* tasks = nullptr;  // runs each install process's output reader; may be null
};

// What the console asked for: an agent id or "nodejs" / "git", and an action ("install",
// "upgrade", "reinstall", "uninstall" or "install_desktop"), both trimmed and lower-cased.
struct InstallChoice {
  std::string id;
  std::string action = "install";
  bool useCnMirror = true;
};

// The catalog entry of the choice (null for "nodejs" and "git"), or kInvalid with the text the
// console shows: "该智能体暂不支持一键安装桌面版，请前往官网下载" for a desktop install of an agent
// without a desktop app, "该智能体不支持 CLI 一键安装，请前往官网下载" for any other action on an
// agent that is neither an npm nor a script install.
base::Result<const InstallSpec*> CheckInstallChoice(const InstallChoice& choice);

// Runs the road of a choice that CheckInstallChoice accepted (spec is what it gave), until its
// end or the end of ctx, which also ends a child still running with its whole process tree.
void RunInstallRoad(const base::ContextPtr& ctx, const InstallRoadDeps& deps,
                    const InstallChoice& choice, const InstallSpec* spec,
                    const InstallProgressFunc& report);

// The npm command that installs an agent's package: the program found on the search path
// ("npm.cmd", else "npm", after the search path was rebuilt), its arguments and the package.
struct NpmInstallCommand {
  std::string program;
  std::vector<std::string> args;
  std::string packageName;
};
// Fails with kInvalid ("该智能体不支持 CLI 一键安装，请前往官网下载") for an id without an npm
// package in the catalog, with kNotFound ("未检测到 npm，请先安装 Node.js LTS 后再重试") when no
// npm is found.
base::Result<NpmInstallCommand> resolveNpmInstallArgs(const std::string& id, bool useCnMirror);

// The environment changes of a child that must install into, or remove from, the managed npm
// prefix: every NPM_CONFIG_PREFIX of the bridge's environment in any letter case is removed,
// and, when `prefix` is not empty, NPM_CONFIG_PREFIX=<prefix> is set.
struct NpmPrefixEnv {
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> set;
};
NpmPrefixEnv npmPrefixEnv(const std::string& prefix);

}  // namespace quorvane::provider
