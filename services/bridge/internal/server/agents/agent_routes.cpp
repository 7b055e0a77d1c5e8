#include "server/agents/agent_routes.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "base/timing.h"
#include "procutil/runtime_dir.h"
#include "provider/agents/custom_agents.h"
#include "provider/detect/host_env.h"
#include "provider/install/agent_terminal.h"
#include "provider/registry.h"
#include "server/agents/agent_state.h"
#include "server/agents/install_flow.h"
#include "server/routing/console_rows.h"
#include "server/kit/body.h"
#include "server/settings/settings.h"

namespace quorvane::server {
namespace {

// What the agent rows use: the area's state and the server's settings.
struct AgentRows {
  AgentState& state;
  Settings& settings;
};

// A refused request is the client's fault; anything else is the bridge's.
std::unexpected<HttpError> failOf(const base::Error& err) {
  return HttpFail(err.Is(base::ErrorKind::kInvalid) ? 400 : 500, err);
}

HandlerResult handleStart(const AgentRows& d, httpx::Request& r) {
  auto id = trimmedBodyText(readConsoleJSON(r), "id");
  if (!id) return std::unexpected(id.error());
  auto reg = d.state.registry();
  if (!reg) return HttpFail(500, reg.error());
  auto [ctx, cancel] = base::Context::WithTimeout(r.ctx, base::Timing().providerStartTimeout);
  provider::StartOutcome started = (*reg)->StartProvider(ctx, *id);
  cancel();
  if (!started.ok()) return HttpFail(400, *started.error);
  base::Json out = base::Json::object();
  out["provider"] = started.info.ToJson();
  return Reply::JSON(std::move(out));
}

HandlerResult handleStop(const AgentRows& d, httpx::Request& r) {
  auto id = trimmedBodyText(readConsoleJSON(r), "id");
  if (!id) return std::unexpected(id.error());
  base::Json out = base::Json::object();
  auto reg = d.state.registry();
  out["stopped"] = reg ? (*reg)->StopProvider(*id) : false;
  return Reply::JSON(std::move(out));
}

HandlerResult handleTerminal(const AgentRows& d, httpx::Request& r) {
  // A body that does not decode opens the general terminal.
  const std::string id = trimmedBodyText(readConsoleJSON(r), "id").value_or("");
  const auto dirs = d.settings.allowedDirs();
  const std::string dir = dirs.empty() ? std::string() : dirs.front();
  if (auto st = provider::OpenProviderTerminal(id, dir); !st) return HttpFail(400, st.error());
  base::Json out = base::Json::object();
  out["ok"] = true;
  return Reply::JSON(std::move(out));
}

HandlerResult handleEnv(const AgentRows& d, httpx::Request& r) {
  if (r.QueryValue("refresh") == "1") d.state.clearCache();
  return Reply::JSON(d.state.envJson());
}

HandlerResult handleRefresh(const AgentRows& d) {
  d.state.clearCache();
  base::Json out = base::Json::object();
  out["providers"] = d.state.providersJson();
  out["env"] = d.state.envJson();
  return Reply::JSON(std::move(out));
}

HandlerResult handleUpdates(const AgentRows& d, httpx::Request& r) {
  const std::string id(base::TrimSpace(r.QueryValue("id")));
  base::Json updates = base::Json::object();
  if (auto reg = d.state.registry()) {
    auto [ctx, cancel] = base::Context::WithTimeout(r.ctx, base::Timing().providerUpdatesTimeout);
    for (const auto& [agent, result] : provider::CheckLatestVersions((*reg)->ListInfo(), ctx, id)) {
      updates[agent] = result.ToJson();
    }
    cancel();
  }
  base::Json out = base::Json::object();
  out["updates"] = std::move(updates);
  out["checkedAt"] =
      base::FormatRFC3339(base::TimePoint(std::chrono::floor<std::chrono::seconds>(base::Now())));
  return Reply::JSON(std::move(out));
}

HandlerResult handleRuntimeDir(const AgentRows& d, httpx::Request& r) {
  auto dir = trimmedBodyText(readConsoleJSON(r), "runtimeDir");
  if (!dir) return std::unexpected(dir.error());
  auto now = procutil::SetRuntimeDir(*dir);
  if (!now) return HttpFail(400, now.error());
  d.state.clearCache();  // the programs of the new folder, not the old one's
  base::Json out = base::Json::object();
  out["ok"] = true;
  out["runtimeDir"] = *now;
  out["providers"] = d.state.providersJson();
  out["env"] = d.state.envJson();
  return Reply::JSON(std::move(out));
}

HandlerResult handleListCustom(const AgentRows& d) {
  base::Json agents = base::Json::array();
  for (const auto& c : d.state.listCustom()) {
    agents.push_back(c.ToJson());
  }
  base::Json out = base::Json::object();
  out["agents"] = std::move(agents);
  return Reply::JSON(std::move(out));
}

HandlerResult handleSaveCustom(const AgentRows& d, httpx::Request& r) {
  auto body = readConsoleJSON(r);
  if (!body) return HttpFail(400, "invalid json");
  auto config = provider::CustomACPAgentConfig::FromJson(*body);
  if (!config) return HttpFail(400, "invalid json");
  auto saved = d.state.saveCustom(*config);
  if (!saved) return failOf(saved.error());
  base::Json out = base::Json::object();
  out["agent"] = saved->ToJson();
  out["providers"] = d.state.providersJson();
  return Reply::JSON(std::move(out));
}

HandlerResult handleDeleteCustom(const AgentRows& d, httpx::Request& r) {
  const std::string id = base::ToLowerASCII(base::TrimSpace(r.PathValue("id")));
  if (auto st = d.state.deleteCustom(id); !st) return failOf(st.error());
  base::Json out = base::Json::object();
  out["deleted"] = true;
  out["providers"] = d.state.providersJson();
  return Reply::JSON(std::move(out));
}

}  // namespace

void AddAgentRoutes(RouteTable& table, const AgentDeps& deps) {
  const AgentRows d{deps.state, deps.settings};
  const InstallFlowDeps install{deps.registry, &deps.tasks};
  // A refused row is kept in the table's status, which the server checks once built.
  (void)table.Add({
      consoleExact("POST", "/local/providers/start",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleStart(d, r); }),
      consoleExact("POST", "/local/providers/stop",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleStop(d, r); }),
      consoleExact("POST", "/local/providers/terminal",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleTerminal(d, r); }),
      consoleExact("GET", "/local/providers/env",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleEnv(d, r); }),
      consoleExact("POST", "/local/providers/refresh",
            [d](httpx::ResponseWriter&, httpx::Request&) { return handleRefresh(d); }),
      consoleExact("GET", "/local/providers/updates",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleUpdates(d, r); }),
      consoleExact("POST", "/local/providers/install",
            [install](httpx::ResponseWriter& w, httpx::Request& r) {
              return handleLocalProviderInstall(install, w, r);
            }),
      consoleExact("POST", "/local/providers/runtime-dir",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleRuntimeDir(d, r); }),
      consoleExact("GET", "/local/acp-agents",
            [d](httpx::ResponseWriter&, httpx::Request&) { return handleListCustom(d); }),
      consoleExact("POST", "/local/acp-agents",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleSaveCustom(d, r); }),
      {"DELETE", "/local/acp-agents/{id...}", Access::kConsole,
       [d](httpx::ResponseWriter&, httpx::Request& r) { return handleDeleteCustom(d, r); }},
  });
}

}  // namespace quorvane::server
