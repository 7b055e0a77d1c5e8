#include "server/agents/agent_routes.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "base/timing.h"
#include "procutil/runtime_dir.h"
#include "provider/agents/acp_agents.h"
#include "provider/builtin_agents.h"
#include "provider/agents/custom_agents.h"
#include "provider/agents/texts.h"
#include "provider/install/agent_terminal.h"
#include "provider/detect/host_env.h"
#include "provider/registry.h"
#include "server/console_rows.h"
#include "server/agents/install_flow.h"
#include "server/kit/body.h"
#include "server/settings/settings.h"

namespace quorvane::server {
namespace {

constexpr const char* kNoCustomPath = "custom ACP path not configured";

// The agent area's own state, shared by its rows.
struct AgentState {
  // Serialises the read-modify-write of acp-agents.json by the save and delete routes, together
  // with the registry change that follows each write, so that two requests at once never lose
  // each other's change and the file and the registry end in the same order. It guards no
  // field; no server lock is taken while it is held.
  std::mutex customAgentsMu;
  // The host's detection without a registry.
  provider::DetectionCache fallbackDetection;
};

// What the agent rows use: the server's parts and the area's state.
struct AgentRows {
  std::shared_ptr<provider::Registry> registry;  // may be null
  Settings& settings;
  std::shared_ptr<AgentState> state;
};

base::Json providersJson(const AgentRows& d) {
  base::Json list = base::Json::array();
  if (d.registry) {
    for (const auto& info : d.registry->ListInfo()) list.push_back(info.ToJson());
  }
  return list;
}

base::Json envJson(const AgentRows& d) {
  if (d.registry) return provider::DetectHostEnv(d.registry->host()->detection()).ToJson();
  return provider::DetectHostEnv(d.state->fallbackDetection).ToJson();
}

void clearCache(const AgentRows& d) {
  if (d.registry) d.registry->ClearBinaryCache();
}

HttpResult<provider::Registry*> registryOf(const AgentRows& d) {
  if (!d.registry) return HttpFail(500, "no provider registry");
  return d.registry.get();
}

HandlerResult handleStart(const AgentRows& d, httpx::Request& r) {
  auto id = trimmedBodyText(readConsoleJSON(r), "id");
  if (!id) return std::unexpected(id.error());
  auto reg = registryOf(d);
  if (!reg) return std::unexpected(reg.error());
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
  out["stopped"] = d.registry ? d.registry->StopProvider(*id) : false;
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
  if (r.QueryValue("refresh") == "1") clearCache(d);
  return Reply::JSON(envJson(d));
}

HandlerResult handleRefresh(const AgentRows& d) {
  clearCache(d);
  base::Json out = base::Json::object();
  out["providers"] = providersJson(d);
  out["env"] = envJson(d);
  return Reply::JSON(std::move(out));
}

HandlerResult handleUpdates(const AgentRows& d, httpx::Request& r) {
  const std::string id(base::TrimSpace(r.QueryValue("id")));
  base::Json updates = base::Json::object();
  if (d.registry) {
    auto [ctx, cancel] = base::Context::WithTimeout(r.ctx, base::Timing().providerUpdatesTimeout);
    for (const auto& [agent, result] : provider::CheckLatestVersions(d.registry->ListInfo(), ctx, id)) {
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
  clearCache(d);  // the programs of the new folder, not the old one's
  base::Json out = base::Json::object();
  out["ok"] = true;
  out["runtimeDir"] = *now;
  out["providers"] = providersJson(d);
  out["env"] = envJson(d);
  return Reply::JSON(std::move(out));
}

HandlerResult handleListCustom(const AgentRows& d) {
  base::Json agents = base::Json::array();
  for (const auto& c : provider::LoadCustomACPAgentsFile(d.settings.customACPPath())) {
    agents.push_back(c.ToJson());
  }
  base::Json out = base::Json::object();
  out["agents"] = std::move(agents);
  return Reply::JSON(std::move(out));
}

// The file as it stands, when it may be rewritten; an unreadable file or one that is not an
// array of records is left as it is.
HttpResult<provider::CustomAgentsFile> readReplaceable(const std::string& path) {
  provider::CustomAgentsFile file = provider::ReadCustomACPAgentsFile(path);
  switch (file.state) {
    case provider::CustomAgentsFileState::kUnreadable:
      return HttpFail(500, "custom ACP file cannot be read; it was left unchanged: " + path);
    case provider::CustomAgentsFileState::kUnparsable:
      return HttpFail(500, "custom ACP file is not a JSON array; it was left unchanged: " + path);
    case provider::CustomAgentsFileState::kMissing:
    case provider::CustomAgentsFileState::kOk:
      break;
  }
  return file;
}

HandlerResult handleSaveCustom(const AgentRows& d, httpx::Request& r) {
  auto body = readConsoleJSON(r);
  if (!body) return HttpFail(400, "invalid json");
  auto config = provider::CustomACPAgentConfig::FromJson(*body);
  if (!config) return HttpFail(400, "invalid json");
  auto valid = provider::ValidateCustomACPAgent(*config);
  if (!valid) return HttpFail(400, valid.error());
  const std::string path = d.settings.customACPPath();
  if (path.empty()) return HttpFail(500, kNoCustomPath);
  {
    std::lock_guard lock(d.state->customAgentsMu);
    auto file = readReplaceable(path);
    if (!file) return std::unexpected(file.error());
    std::vector<provider::CustomACPAgentConfig>& list = file->records;
    bool replaced = false;
    for (auto& c : list) {
      if (c.id == valid->id) {
        c = *valid;
        replaced = true;
        break;
      }
    }
    if (!replaced) list.push_back(*valid);
    if (auto st = provider::SaveCustomACPAgentsFile(path, list); !st) {
      return HttpFail(500, st.error());
    }
    if (d.registry) d.registry->Register(provider::NewCustomACPProvider(*valid));
  }
  base::Json out = base::Json::object();
  out["agent"] = valid->ToJson();
  out["providers"] = providersJson(d);
  return Reply::JSON(std::move(out));
}

bool isBuiltin(const AgentRows& d, const std::string& id) {
  if (provider::FindBuiltinAgent(id) != nullptr) return true;
  if (!d.registry) return false;
  auto p = d.registry->Get(id);
  return p && !std::dynamic_pointer_cast<provider::CustomACPProvider>(p);
}

HandlerResult handleDeleteCustom(const AgentRows& d, httpx::Request& r) {
  const std::string id = base::ToLowerASCII(base::TrimSpace(r.PathValue("id")));
  if (isBuiltin(d, id)) return HttpFail(400, fmt::format(provider::texts::kCustomIdReserved, id));
  const std::string path = d.settings.customACPPath();
  if (path.empty()) return HttpFail(500, kNoCustomPath);
  {
    std::lock_guard lock(d.state->customAgentsMu);
    auto file = readReplaceable(path);
    if (!file) return std::unexpected(file.error());
    std::vector<provider::CustomACPAgentConfig> kept;
    for (auto& c : file->records) {
      if (c.id != id) kept.push_back(std::move(c));
    }
    if (auto st = provider::SaveCustomACPAgentsFile(path, kept); !st) {
      return HttpFail(500, st.error());
    }
    if (d.registry) d.registry->Unregister(id);
  }
  base::Json out = base::Json::object();
  out["deleted"] = true;
  out["providers"] = providersJson(d);
  return Reply::JSON(std::move(out));
}

}  // namespace

void AddAgentRoutes(RouteTable& table, const AgentDeps& deps) {
  const AgentRows d{deps.registry, deps.settings, std::make_shared<AgentState>()};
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
