#include "provider/core/types.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace quorvane::provider {
namespace {

void putText(base::Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

void putFlag(base::Json& out, const char* key, bool value) {
  if (value) out[key] = true;
}

}  // namespace

bool IsDefaultModel(std::string_view model) {
  return model.empty() || model == "default" || base::StartsWith(model, "MODEL_");
}

std::string ChosenModel(std::string_view model) {
  const std::string_view trimmed = base::TrimSpace(model);
  return IsDefaultModel(trimmed) ? std::string() : std::string(trimmed);
}

std::string TurnWorkdir(std::string_view workdir) {
  std::string w(base::TrimSpace(workdir));
  if (!w.empty()) return w;
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

StreamEvent StreamEvent::Said(std::string_view type, base::Text said, std::string toolName) {
  StreamEvent ev{std::string(type), said.message, std::move(toolName), ""};
  if (said.Coded()) ev.coded = std::make_shared<const base::Text>(std::move(said));
  return ev;
}

bool StreamEvent::operator==(const StreamEvent& other) const {
  const auto codeOf = [](const StreamEvent& e) { return e.coded ? e.coded->code : std::string(); };
  return type == other.type && text == other.text && toolName == other.toolName &&
         remoteSessionId == other.remoteSessionId && codeOf(*this) == codeOf(other);
}

base::Json StreamEvent::ToJson() const {
  base::Json out = base::Json::object();
  out["type"] = type;
  putText(out, "text", text);
  putText(out, "toolName", toolName);
  putText(out, "remoteSessionId", remoteSessionId);
  return out;
}

base::Result<StreamEvent> StreamEvent::FromJson(const base::Json& value) {
  if (!value.is_object()) return base::Fail("stream event: not a JSON object");
  StreamEvent ev;
  struct Field {
    const char* key;
    std::string* into;
  };
  for (const Field& f : {Field{"type", &ev.type}, Field{"text", &ev.text},
                         Field{"toolName", &ev.toolName},
                         Field{"remoteSessionId", &ev.remoteSessionId}}) {
    auto text = base::JsonString(value, f.key);
    if (!text) return base::Fail(base::Wrapf(text.error(), "stream event: {}", text.error().Message()));
    *f.into = std::move(*text);
  }
  return ev;
}

base::Json ModelOption::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = id;
  out["name"] = name;
  if (!reasoningLevels.empty()) out["reasoningLevels"] = reasoningLevels;
  putText(out, "defaultReasoning", defaultReasoning);
  return out;
}

base::Json ProviderInfo::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = id;
  out["name"] = name;
  out["available"] = available;
  putFlag(out, "running", running);
  if (pid != 0) out["pid"] = pid;
  putText(out, "protocol", protocol);
  putFlag(out, "custom", custom);
  putText(out, "binaryPath", binaryPath);
  putText(out, "version", version);
  putText(out, "cleanVersion", cleanVersion);
  putFlag(out, "hasCli", hasCli);
  putFlag(out, "hasDesktop", hasDesktop);
  putFlag(out, "desktopInstallable", desktopInstallable);
  putText(out, "installMethod", installMethod);
  putText(out, "packageName", packageName);
  putText(out, "homepage", homepage);
  putText(out, "installHint", installHint);
  putText(out, "loginHint", loginHint);
  out["description"] = description;
  if (!models.empty()) {
    base::Json list = base::Json::array();
    for (const auto& m : models) list.push_back(m.ToJson());
    out["models"] = std::move(list);
  }
  return out;
}

}  // namespace quorvane::provider
