#include "server/agents/install_flow.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "provider/detect/host_env.h"
#include "provider/install/install_roads.h"
#include "provider/install/texts.h"
#include "provider/registry.h"
#include "server/kit/body.h"
#include "server/kit/event_stream.h"

namespace quorvane::server {
namespace {

constexpr const base::TextDef& kBusy = provider::texts::kComponentBusy;

// The running flow: the road's reports written to the event stream.
class Flow {
 public:
  Flow(const InstallFlowDeps& d, httpx::ResponseWriter& w, const httpx::Request& r)
      : d_(d), stream_(w, r, Sealing::kPlain) {}

  void run(const base::ContextPtr& ctx, const provider::InstallChoice& choice,
           const provider::InstallSpec* spec) {
    stream_.Open({.noProxyBuffering = false});
    provider::InstallRoadDeps roadDeps{nullptr, nullptr, d_.tasks};
    if (auto registry = d_.registry) {
      roadDeps.clearBinaryCache = [registry] { registry->ClearBinaryCache(); };
      roadDeps.listAgents = [registry] { return registry->ListInfo(); };
    }
    provider::RunInstallRoad(ctx, roadDeps, choice, spec,
                             [this](const provider::InstallProgress& p) { send(p); });
  }

 private:
  void send(const provider::InstallProgress& p) {
    using Kind = provider::InstallProgress::Kind;
    base::Json ev = base::Json::object();
    switch (p.kind) {
      case Kind::kStatus: ev["type"] = "status"; break;
      case Kind::kLog: ev["type"] = "log"; break;
      case Kind::kError: ev["type"] = "error"; break;
      case Kind::kDone: ev["type"] = "done"; break;
    }
    ev["text"] = p.text.message;
    if (p.kind == Kind::kError && p.fallbackUrl) ev["fallbackUrl"] = *p.fallbackUrl;
    if (p.kind == Kind::kDone) {
      base::Json providers = base::Json::array();
      for (const auto& info : p.providers) providers.push_back(info.ToJson());
      ev["providers"] = std::move(providers);
      ev["env"] = envJson();
    }
    (void)stream_.Send(std::move(ev), p.text);  // a departed client fails silently; the context ends the flow
  }

  base::Json envJson() {
    if (d_.registry) return provider::DetectHostEnv(d_.registry->host()->detection()).ToJson();
    return provider::DetectHostEnv(d_.flows->fallbackDetection()).ToJson();
  }

  const InstallFlowDeps& d_;
  EventStream stream_;
};

}  // namespace

InstallFlows::Flag::~Flag() {
  base::MutexLock lock(owner_.mu_);
  owner_.inProgress_.erase(id_);
}

std::unique_ptr<InstallFlows::Flag> InstallFlows::Acquire(const std::string& id) {
  base::MutexLock lock(mu_);
  if (!inProgress_.insert(id).second) return nullptr;
  return std::make_unique<Flag>(*this, id);
}

HandlerResult handleLocalProviderInstall(const InstallFlowDeps& d, httpx::ResponseWriter& w,
                                         httpx::Request& r) {
  auto body = readConsoleJSON(r);
  if (!body) return HttpFail(400, "invalid json");
  provider::InstallChoice choice;
  Fields f(*body);
  f.Object().Text("id", &choice.id).Text("action", &choice.action);
  if (f.ok() && base::JsonHas(*body, "useCnMirror")) f.Bool("useCnMirror", &choice.useCnMirror);
  if (!f.ok()) return HttpFail(400, "invalid json");
  choice.id = base::ToLowerASCII(base::TrimSpace(choice.id));
  choice.action = base::ToLowerASCII(base::TrimSpace(choice.action));
  if (choice.action.empty()) choice.action = "install";

  auto spec = provider::CheckInstallChoice(choice);
  if (!spec) return HttpFail(400, spec.error());

  auto flag = d.flows->Acquire(choice.id);
  if (!flag) return HttpFail(409, kBusy);

  const bool runtime = *spec == nullptr;
  if (!runtime && d.registry &&
      (choice.action == "upgrade" || choice.action == "reinstall" || choice.action == "uninstall")) {
    d.registry->StopProvider(choice.id);
  }

  auto [ctx, cancel] = base::Context::WithTimeout(r.ctx, base::Timing().installFlowTimeout);
  base::Logf("[install] {} {} started", choice.id, choice.action);
  {
    Flow flow(d, w, r);
    flow.run(ctx, choice, *spec);
  }
  cancel();
  base::Logf("[install] {} {} ended", choice.id, choice.action);
  return Reply::Written();
}

}  // namespace quorvane::server
