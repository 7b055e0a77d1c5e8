#include "server/gateway/gateway_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "provider/registry.h"
#include "security/workdir.h"
#include "server/approvals/approval_broker.h"
#include "server/gateway/gateway_sessions.h"
#include "server/gateway/gateway_turn.h"
#include "server/kit/body.h"
#include "server/settings/settings.h"
#include "server/turns/turn_dispatch.h"

namespace quorvane::server {

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

base::Result<GatewayModelRoute> resolveGatewayModelRoute(std::string_view model,
                                                         const provider::Registry& registry) {
  const std::string_view text = base::TrimSpace(model);
  if (text.empty()) {
    for (const auto& info : registry.ListInfo()) {
      if (info.available) return GatewayModelRoute{info.id, ""};
    }
    return base::Fail("no available local agent provider found");
  }
  if (const size_t slash = text.find('/'); slash != std::string_view::npos && slash > 0) {
    std::string agent = base::ToLowerASCII(base::TrimSpace(text.substr(0, slash)));
    std::string modelId(base::TrimSpace(text.substr(slash + 1)));
    if (registry.Get(agent)) {
      if (provider::IsDefaultModel(modelId)) modelId.clear();
      return GatewayModelRoute{std::move(agent), std::move(modelId)};
    }
  }
  std::string agent = base::ToLowerASCII(text);
  if (registry.Get(agent)) return GatewayModelRoute{std::move(agent), ""};
  return base::Fail(fmt::format(
      "unknown model route {} (expected '<provider>' or '<provider>/<model>')", quoteText(text)));
}

std::string extractMsgContent(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto it = part.find("text");
    if (it == part.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) continue;
    if (!first) out += "\n";
    out += text;
    first = false;
  }
  return out;
}

std::string buildGatewayPrompt(const std::vector<GatewayChatMsg>& messages, bool resume) {
  if (messages.empty()) return "";
  if (resume) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!base::EqualFoldASCII(it->role, "user")) continue;
      std::string text(base::TrimSpace(extractMsgContent(it->content)));
      if (!text.empty()) return text;
    }
  }
  struct Block {
    std::string role;
    std::string text;
  };
  std::vector<Block> blocks;
  for (const auto& m : messages) {
    std::string text(base::TrimSpace(extractMsgContent(m.content)));
    if (text.empty()) continue;
    blocks.push_back({base::ToLowerASCII(base::TrimSpace(m.role)), std::move(text)});
  }
  // A lone user message goes as it is; blank messages beside it do not count.
  if (blocks.size() == 1 && blocks[0].role == "user") return blocks[0].text;
  std::string out;
  for (const auto& b : blocks) out += "[" + b.role + "]\n" + b.text + "\n\n";
  return std::string(base::TrimSpace(out));
}

base::Result<std::string> resolveGatewayPermissionMode(std::string_view mode) {
  const std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m.empty() || m == "readonly" || m == "read-only" || m == "read_only") return "readonly";
  if (m == "full") return "full";
  return base::Fail(fmt::format("unknown permission_mode {} (expected 'readonly' or 'full')",
                                quoteText(m)));
}

namespace {

HandlerResult gatewayError(int status, const std::string& message) {
  return Reply::JSON(base::Json{{"error", {{"message", message}}}}, status);
}

struct ChatBody {
  std::string model;
  std::vector<GatewayChatMsg> messages;
  bool stream = false;
  std::string reasoningEffort;
  std::string sessionKey;
  std::string permissionMode;
  std::string workdir;
};

// The body as a chat request: null reads as absent; a value of another type does not decode.
std::optional<ChatBody> decodeChatBody(const base::Json& doc) {
  if (doc.is_null()) return ChatBody{};
  if (!doc.is_object()) return std::nullopt;
  ChatBody b;
  auto text = [&](const char* key, std::string* out) {
    auto v = base::JsonString(doc, key);
    if (!v) return false;
    *out = std::move(*v);
    return true;
  };
  if (!text("model", &b.model) || !text("reasoning_effort", &b.reasoningEffort) ||
      !text("session_key", &b.sessionKey) || !text("permission_mode", &b.permissionMode) ||
      !text("workdir", &b.workdir)) {
    return std::nullopt;
  }
  auto stream = base::JsonBool(doc, "stream");
  if (!stream) return std::nullopt;
  b.stream = *stream;
  if (auto it = doc.find("messages"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& m : *it) {
      GatewayChatMsg msg;
      if (m.is_null()) {
        b.messages.push_back(std::move(msg));
        continue;
      }
      if (!m.is_object()) return std::nullopt;
      auto role = base::JsonString(m, "role");
      if (!role) return std::nullopt;
      msg.role = std::move(*role);
      if (auto c = m.find("content"); c != m.end()) msg.content = *c;
      b.messages.push_back(std::move(msg));
    }
  }
  return b;
}

// The body's value, else the header's; both trimmed.
std::string bodyOrHeader(const std::string& body, const httpx::Request& r, const char* header) {
  std::string v(base::TrimSpace(body));
  if (!v.empty()) return v;
  return std::string(base::TrimSpace(r.header.Get(header)));
}

HandlerResult handleOpenAIModels(const GatewayDeps& d) {
  base::Json cards = base::Json::array();
  const int64_t created = base::UnixMillis(base::Now()) / 1000;
  auto card = [&](const std::string& id, const std::string& owner) {
    cards.push_back(
        base::Json{{"id", id}, {"object", "model"}, {"created", created}, {"owned_by", owner}});
  };
  if (d.registry) {
    for (const auto& info : d.registry->ListInfo()) {
      if (!info.available) continue;
      card(info.id, info.id);
      for (const auto& m : info.models) {
        if (!m.id.empty()) card(info.id + "/" + m.id, info.id);
      }
    }
  }
  return Reply::JSON(base::Json{{"object", "list"}, {"data", std::move(cards)}});
}

HandlerResult handleOpenAIChatCompletions(const GatewayDeps& d, httpx::ResponseWriter& w,
                                          httpx::Request& r) {
  // The gate has checked the key before the body is read.
  auto doc = readConsoleJSON(r);
  std::optional<ChatBody> body;
  if (doc) body = decodeChatBody(*doc);
  if (!body) return gatewayError(400, "invalid json");

  if (!d.registry) return gatewayError(400, "no available local agent provider found");
  auto route = resolveGatewayModelRoute(body->model, *d.registry);
  if (!route) return gatewayError(400, route.error().Message());

  const std::string sessionKey = bodyOrHeader(body->sessionKey, r, "X-Quorvane-Session-Key");
  if (sessionKey.size() > kGatewaySessionKeyMax) {
    return gatewayError(400, fmt::format("session_key is too long (at most {} bytes)",
                                         kGatewaySessionKeyMax));
  }
  auto mode = resolveGatewayPermissionMode(
      bodyOrHeader(base::ToLowerASCII(base::TrimSpace(body->permissionMode)), r,
                   "X-Quorvane-Mode"));
  if (!mode) return gatewayError(400, mode.error().Message());
  std::string workdir = bodyOrHeader(body->workdir, r, "X-Quorvane-Workdir");
  const std::vector<std::string> allowed = d.settings.allowedDirs();
  if (workdir.empty() && !allowed.empty()) workdir = allowed.front();
  auto checked = security::ValidateRunDir(workdir, allowed);
  if (!checked) return gatewayError(403, checked.error().Message());

  auto provider = d.registry->Get(route->agentId);
  if (!provider) {
    // Unregistered since it was routed.
    return gatewayError(400, fmt::format("unknown model route {} (expected '<provider>' or "
                                         "'<provider>/<model>')",
                                         quoteText(base::TrimSpace(body->model))));
  }

  // Held until the reply is complete: requests with the same key run one after the other,
  // each seeing what the one before it saved.
  GatewaySessions::KeyLock held = d.sessions.lockGatewaySession(sessionKey);
  // The wait for the key may have been long enough for the folder to change: checked again.
  checked = security::ValidateRunDir(*checked, d.settings.allowedDirs());
  if (!checked) return gatewayError(403, checked.error().Message());
  std::string resumeId;
  if (!sessionKey.empty()) {
    if (auto entry = d.sessions.find(sessionKey); entry && entry->ProviderID == route->agentId) {
      resumeId = entry->RemoteSessionID;
    }
  }
  std::string prompt = buildGatewayPrompt(body->messages, !resumeId.empty());
  if (prompt.empty()) return gatewayError(400, "messages cannot be empty");
  if (prompt.size() > kMaxPromptBytes) return gatewayError(413, promptTooLongMessage());

  GatewayTurn turn;
  turn.provider = std::move(provider);
  turn.agentId = route->agentId;
  turn.stream = body->stream;
  turn.model = body->model;
  turn.sessionKey = sessionKey;
  turn.workdir = *checked;
  turn.request.prompt = std::move(prompt);
  turn.request.workdir = *checked;
  turn.request.remoteSessionId = resumeId;
  turn.request.model = route->modelId;
  turn.request.reasoningEffort = body->reasoningEffort;
  turn.request.permissionMode = *mode;
  turn.request.approve = d.approvals.handler();
  executeGatewayTurn(GatewayTurnDeps{d.sessions, d.tasks}, w, r, std::move(turn));
  return Reply::Written();
}

}  // namespace

void AddGatewayRoutes(RouteTable& table, const GatewayDeps& d) {
  // A refused row is kept in the table's status, which the server checks once built.
  (void)table.Add({
      {"GET", "/local/v1/models", Access::kGateway,
       [d](httpx::ResponseWriter&, httpx::Request&) { return handleOpenAIModels(d); }},
      {"POST", "/local/v1/chat/completions", Access::kGateway,
       [d](httpx::ResponseWriter& w, httpx::Request& r) {
         return handleOpenAIChatCompletions(d, w, r);
       }},
      // Nothing else lives under "/local/v1/"; the miss carries the cross-origin headers too.
      {"*", "/local/v1/{rest...}", Access::kGatewayNoKey,
       [](httpx::ResponseWriter& w, httpx::Request&) -> HandlerResult {
         httpx::WriteTextError(w, 404, "404 page not found");
         return Reply::Written();
       }},
  });
}

}  // namespace quorvane::server
