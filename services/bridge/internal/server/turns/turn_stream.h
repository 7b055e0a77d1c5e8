#pragma once
// A run as a client reads it: server-sent events, every frame an encrypted envelope for a device,
// plain JSON for the console.

#include <memory>
#include <optional>
#include <string>

#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/runs/run.h"

namespace quorvane::server {

// Streams a run's backlog and then its live events until it finishes or the device goes
// away; with no run, the single "idle" notice. `early` is a subscription to the run taken
// before (the sender's own, from the dispatch); without it the stream subscribes now.
void pipeRunToEncryptedSSE(httpx::ResponseWriter& w, httpx::Request& r,
                           const std::shared_ptr<DetachedRun>& run,
                           std::optional<DetachedRun::Subscription> early = std::nullopt);
// The console's form: plain frames and no keep-alive comments.
void pipeRunToPlainSSE(httpx::ResponseWriter& w, httpx::Request& r,
                       const std::shared_ptr<DetachedRun>& run,
                       std::optional<DetachedRun::Subscription> early = std::nullopt);
// A stream of one encrypted event.
void writeSingleEncryptedSSE(httpx::ResponseWriter& w, httpx::Request& r, const std::string& type,
                             const std::string& text, const std::string& toolName,
                             const std::string& remoteSessionId);

}  // namespace quorvane::server
