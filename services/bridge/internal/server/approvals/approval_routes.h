#pragma once
// The approval area's routes. The console's two handlers are here for the console's table.

#include <string>

#include "httpx/request.h"
#include "server/approvals/approval_broker.h"
#include "server/route_table.h"

namespace quorvane::server {

void AddApprovalRoutes(RouteTable& table, ApprovalBroker& broker);

// {"items": [...]}
HandlerResult handleListApprovals(ApprovalBroker& broker);
// The device's decision: {"decision": "approve" | anything else} in a sealed body.
HandlerResult handleDecideApproval(ApprovalBroker& broker, httpx::Request& r);
// The console's decision on approval `id`, from a plain JSON body.
HandlerResult handleLocalDecideApproval(ApprovalBroker& broker, httpx::Request& r,
                                        const std::string& id);

}  // namespace quorvane::server
