#pragma once
// The approval area's routes, the device's and the console's; the broker (approval_broker.h)
// holds the waiting requests.

#include <string>

#include "httpx/request.h"
#include "server/approvals/approval_broker.h"
#include "server/routing/route_table.h"

namespace quorvane::server {

// GET /api/v1/approvals, POST /api/v1/approvals/{id}/decide and their console twins.
void AddApprovalRoutes(RouteTable& table, ApprovalBroker& broker);

// {"items": [...]}
HandlerResult handleListApprovals(ApprovalBroker& broker);
// The device's decision: {"decision": "approve" | anything else} in a sealed body.
HandlerResult handleDecideApproval(ApprovalBroker& broker, httpx::Request& r);
// The console's decision on approval `id`, from a plain JSON body.
HandlerResult handleLocalDecideApproval(ApprovalBroker& broker, httpx::Request& r,
                                        const std::string& id);

}  // namespace quorvane::server
