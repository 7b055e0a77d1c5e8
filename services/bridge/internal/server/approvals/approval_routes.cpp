// The approval routes: the device's list and decision (sealed) and the console's (plain).

#include "server/approvals/approval_routes.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "server/routing/console_rows.h"
#include "server/kit/body.h"

namespace quorvane::server {
namespace {

// Console bodies are capped by the console gate; the decision body is tiny.
constexpr size_t kDecisionBodyLimit = 1 << 20;
constexpr const char* kNotFound = "approval not found or already resolved";

bool approves(std::string_view decision) {
  return base::EqualFoldASCII(base::TrimSpace(decision), "approve");
}

base::Json itemsJson(const std::vector<PendingApproval>& items) {
  base::Json list = base::Json::array();
  for (const auto& a : items) list.push_back(a.ToJson());
  base::Json out = base::Json::object();
  out["items"] = std::move(list);
  return out;
}

HandlerResult decided(ApprovalBroker& broker, const std::string& id, bool approve) {
  auto item = broker.decide(id, approve);
  if (!item) return HttpFail(404, kNotFound);
  base::Json out = base::Json::object();
  out["approved"] = approve;
  out["item"] = item->ToJson();
  out["ok"] = true;
  return Reply::JSON(std::move(out));
}

}  // namespace

HandlerResult handleListApprovals(ApprovalBroker& broker) {
  return Reply::JSON(itemsJson(broker.listPending()));
}

HandlerResult handleDecideApproval(ApprovalBroker& broker, httpx::Request& r) {
  auto body = readSealedBody(r);
  if (!body) return std::unexpected(body.error());
  std::string decision;
  if (auto ok = Fields(*body).Text("decision", &decision).Check(); !ok) {
    return std::unexpected(ok.error());
  }
  return decided(broker, r.PathValue("id"), approves(decision));
}

HandlerResult handleLocalDecideApproval(ApprovalBroker& broker, httpx::Request& r,
                                        const std::string& id) {
  auto body = readPlainJSON(r, kDecisionBodyLimit);
  std::string decision;
  bool readable = body.has_value() && (body->is_null() || body->is_object()) &&
                  Fields(*body).Text("decision", &decision).ok();
  if (!readable) return HttpFail(400, "invalid json");
  return decided(broker, id, approves(decision));
}

void AddApprovalRoutes(RouteTable& table, ApprovalBroker& broker) {
  table.Add({
      {"GET", "/api/v1/approvals", Access::kSigned,
       [&broker](httpx::ResponseWriter&, httpx::Request&) { return handleListApprovals(broker); }},
      {"POST", "/api/v1/approvals/{id}/decide", Access::kSigned,
       [&broker](httpx::ResponseWriter&, httpx::Request& r) {
         return handleDecideApproval(broker, r);
       }},
      consoleExact("GET", "/local/approvals",
                   [&broker](httpx::ResponseWriter&, httpx::Request&) {
                     return handleListApprovals(broker);
                   }),
      consoleExact("POST", "/local/approvals/{id...}/decide",
                   [&broker](httpx::ResponseWriter&, httpx::Request& r) {
                     return handleLocalDecideApproval(broker, r, r.PathValue("id"));
                   }),
  });
}

}  // namespace quorvane::server
