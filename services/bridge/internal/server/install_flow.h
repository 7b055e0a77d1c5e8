#pragma once
// The console's install flow (POST /local/providers/install): installs, upgrades, reinstalls or
// uninstalls an agent, installs its desktop app, or sets up the managed Node.js or Git runtime,
// and streams the progress as plain server-sent events ("status", "log", then one "error" or
// "done").
//
// At most one flow runs per id (the in-progress table below); flows of different ids run side
// by side. A flow ends when its request is closed or after the timing table's
// installFlowTimeout; a child still running is then killed with its whole process tree.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/kit/http_error.h"

namespace quorvane::provider {
class Registry;
}

namespace quorvane::server {

struct InstallFlowDeps {
  std::shared_ptr<provider::Registry> registry;  // may be null (nothing to stop or list)
  base::TaskGroup* tasks = nullptr;  // runs each install process's output reader
};

// The route's handler.
HandlerResult handleLocalProviderInstall(const InstallFlowDeps& d, httpx::ResponseWriter& w,
                                         httpx::Request& r);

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

}  // namespace quorvane::server
