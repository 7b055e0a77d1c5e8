#include "server/agents/agent_state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "provider/agents/acp_agents.h"
#include "provider/agents/texts.h"
#include "provider/core/builtin_agents.h"
#include "provider/detect/host_env.h"
#include "provider/registry.h"
#include "server/settings/settings.h"

namespace quorvane::server {
namespace {

constexpr const char* kNoCustomPath = "custom ACP path not configured";

// The file as it stands, when it may be rewritten; an unreadable file or one that is not an
// array of records is left as it is.
base::Result<provider::CustomAgentsFile> readReplaceable(const std::string& path) {
  provider::CustomAgentsFile file = provider::ReadCustomACPAgentsFile(path);
  switch (file.state) {
    case provider::CustomAgentsFileState::kUnreadable:
      return base::Fail("custom ACP file cannot be read; it was left unchanged: " + path);
    case provider::CustomAgentsFileState::kUnparsable:
      return base::Fail("custom ACP file is not a JSON array; it was left unchanged: " + path);
    case provider::CustomAgentsFileState::kMissing:
    case provider::CustomAgentsFileState::kOk:
      break;
  }
  return file;
}

// A failure of the bridge's own files, never taken for a refused request.
base::Status saveFile(const std::string& path,
                      const std::vector<provider::CustomACPAgentConfig>& list) {
  if (auto st = provider::SaveCustomACPAgentsFile(path, list); !st) {
    return base::Fail(st.error().Message());
  }
  return base::Ok();
}

}  // namespace

base::Result<provider::Registry*> AgentState::registry() const {
  if (!deps_.registry) return base::Fail("no provider registry");
  return deps_.registry.get();
}

base::Json AgentState::providersJson() const {
  base::Json list = base::Json::array();
  if (deps_.registry) {
    for (const auto& info : deps_.registry->ListInfo()) list.push_back(info.ToJson());
  }
  return list;
}

base::Json AgentState::envJson() {
  if (deps_.registry) return provider::DetectHostEnv(deps_.registry->host()->detection()).ToJson();
  return provider::DetectHostEnv(fallbackDetection_).ToJson();
}

void AgentState::clearCache() {
  if (deps_.registry) deps_.registry->ClearBinaryCache();
}

std::vector<provider::CustomACPAgentConfig> AgentState::listCustom() const {
  return provider::LoadCustomACPAgentsFile(deps_.settings.customACPPath());
}

bool AgentState::isBuiltin(const std::string& id) const {
  if (provider::FindBuiltinAgent(id) != nullptr) return true;
  if (!deps_.registry) return false;
  auto p = deps_.registry->Get(id);
  return p && !std::dynamic_pointer_cast<provider::CustomACPProvider>(p);
}

base::Result<provider::CustomACPAgentConfig> AgentState::saveCustom(
    const provider::CustomACPAgentConfig& config) {
  auto valid = provider::ValidateCustomACPAgent(config);
  if (!valid) return base::Fail(base::Error(base::TextOf(valid.error()), base::ErrorKind::kInvalid));
  const std::string path = deps_.settings.customACPPath();
  if (path.empty()) return base::Fail(kNoCustomPath);
  base::MutexLock lock(customMu_);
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
  if (auto st = saveFile(path, list); !st) return std::unexpected(st.error());
  if (deps_.registry) deps_.registry->Register(provider::NewCustomACPProvider(*valid));
  return *valid;
}

base::Status AgentState::deleteCustom(const std::string& id) {
  if (isBuiltin(id)) {
    return base::Fail(base::Error(base::Say(provider::texts::kCustomIdReserved, id), base::ErrorKind::kInvalid));
  }
  const std::string path = deps_.settings.customACPPath();
  if (path.empty()) return base::Fail(kNoCustomPath);
  base::MutexLock lock(customMu_);
  auto file = readReplaceable(path);
  if (!file) return std::unexpected(file.error());
  std::vector<provider::CustomACPAgentConfig> kept;
  for (auto& c : file->records) {
    if (c.id != id) kept.push_back(std::move(c));
  }
  if (auto st = saveFile(path, kept); !st) return std::unexpected(st.error());
  if (deps_.registry) deps_.registry->Unregister(id);
  return base::Ok();
}

}  // namespace quorvane::server
