#pragma once
// The console's install flow (POST /local/providers/install): installs, upgrades, reinstalls or
// uninstalls an agent, installs its desktop app, or sets up the managed Node.js or Git runtime
// (the roads of provider/install_roads.h), and streams the road's progress as plain server-sent
// events ("status", "log", then one "error" or "done").
//
// At most one flow runs per id (InstallFlows' in-progress table); flows of different ids run
// side by side. A flow ends when its request is closed or after the timing table's
// installFlowTimeout; a child still running is then killed with its whole process tree.

#include <memory>
#include <set>
#include <string>

#include "base/mutex.h"
#include "base/task_group.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "provider/detect/detect.h"
#include "server/kit/http_error.h"

namespace quorvane::provider {
class Registry;
}

namespace quorvane::server {

// The flows of one server: which ids have a flow running.
class InstallFlows {
 public:
  // Holds an id in the in-progress table until dropped.
  class Flag {
   public:
    Flag(InstallFlows& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    ~Flag();
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

   private:
    InstallFlows& owner_;
    std::string id_;
  };
  // Enters the id; nothing when a flow of that id runs.
  std::unique_ptr<Flag> Acquire(const std::string& id);

  // Detection for the "done" event's environment when there is no registry to ask.
  provider::DetectionCache& fallbackDetection() { return fallbackDetection_; }

 private:
  base::Mutex mu_;  // nothing is called while it is held
  std::set<std::string> inProgress_ GUARDED_BY(mu_);
  provider::DetectionCache fallbackDetection_;
};

struct InstallFlowDeps {
  std::shared_ptr<provider::Registry> registry;  // may be null (nothing to stop or list)
  base::TaskGroup* tasks = nullptr;  // runs each install process's output reader
  // Shared by the copies of these deps, so one table serves the route.
  std::shared_ptr<InstallFlows> flows = std::make_shared<InstallFlows>();
};

// The route's handler.
HandlerResult handleLocalProviderInstall(const InstallFlowDeps& d, httpx::ResponseWriter& w,
                                         httpx::Request& r);

}  // namespace quorvane::server
