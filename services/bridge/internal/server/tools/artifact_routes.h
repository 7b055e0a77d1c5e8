#pragma once
// The device's reads of Antigravity's artifact files, in chunks, confined to the session folder.

#include <string>

#include "server/routing/route_table.h"

namespace quorvane::server {

// A read never carries more than this many bytes; a limit outside 1..kArtifactReadMax reads
// kArtifactReadDefault.
inline constexpr int64_t kArtifactReadMax = 1 << 20;
inline constexpr int64_t kArtifactReadDefault = 512 << 10;

// Adds POST /api/v1/sessions/{id}/artifact over the brain directory `brainDir` (fixed for the
// life of the server, so the handler takes no lock). Replies and errors are sealed.
void AddArtifactRoutes(RouteTable& table, std::string brainDir);

}  // namespace quorvane::server
