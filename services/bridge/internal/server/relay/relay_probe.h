#pragma once
// The relay probe: whether an address is a relay server of this system, how fast its health
// endpoint answers, its version and remote-update switch, whether the secret is accepted and
// which bridge nodes it holds. Two plain HTTP requests; the outcome is one JSON object with a
// short code and a text for the user.

#include <string_view>

#include "base/context.h"
#include "base/json.h"

namespace quorvane::server {

// Outcome codes.
inline constexpr const char* kProbeEmptyURL = "empty_url";
inline constexpr const char* kProbeInvalidURL = "invalid_url";
inline constexpr const char* kProbeUnreachable = "unreachable";
inline constexpr const char* kProbeNotRelay = "not_relay";
inline constexpr const char* kProbeNoSecret = "no_secret";
inline constexpr const char* kProbeBadSecret = "bad_secret";
inline constexpr const char* kProbeLegacyRelay = "legacy_relay";
inline constexpr const char* kProbeOK = "ok";

// Never fails: every failure is an outcome. The result holds `ok`, `code`, `diagnosis` (with its
// catalogue code beside it in `diagnosisText`, for the console's language), and
// once the health endpoint answered `latencyMs` (to the reply's header); once the relay is
// recognised also `version`, `remoteUpdateEnabled` and `nodes`. The secret travels only in the
// X-Relay-Secret header of the node-list request (never in an address, the result or a log
// line), and no redirect is followed. Each request has the timing table's relayProbeTimeout;
// `ctx` ends both early.
base::Json probeRelayEndpoint(const base::ContextPtr& ctx, std::string_view url,
                              std::string_view secret);

}  // namespace quorvane::server
