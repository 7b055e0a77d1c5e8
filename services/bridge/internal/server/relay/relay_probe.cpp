#include "server/relay/relay_probe.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timing.h"
#include "httpx/client.h"
#include "httpx/url.h"
#include "server/kit/text_code.h"
#include "server/relay/texts.h"

namespace quorvane::server {
namespace {

constexpr const base::TextDef& kDiagEmptyURL = texts::kRelayURLRequired;
constexpr const base::TextDef& kDiagInvalidURL = texts::kRelayURLInvalid;
constexpr const base::TextDef& kDiagUnreachable = texts::kRelayUnreachable;
constexpr const base::TextDef& kDiagNotRelay = texts::kRelayNotRelay;
constexpr const base::TextDef& kDiagNoSecret = texts::kRelayNoSecret;
constexpr const base::TextDef& kDiagNodesFailed = texts::kRelayNodesFailed;
constexpr const base::TextDef& kDiagBadSecret = texts::kRelayBadSecret;
constexpr const base::TextDef& kDiagLegacy = texts::kRelayLegacy;
constexpr const base::TextDef& kDiagOK = texts::kRelayOK;

// Replies larger than this are not a health document or a node list of ours.
constexpr size_t kHealthBodyCap = 64 << 10;
constexpr size_t kNodesBodyCap = 4 << 20;

void diagnose(base::Json& out, const base::TextDef& diagnosis) { out["diagnosis"] = diagnosis.text; }

base::Json outcome(bool ok, const char* code, const base::TextDef& diagnosis) {
  base::Json out = base::Json::object();
  out["ok"] = ok;
  out["code"] = code;
  diagnose(out, diagnosis);
  return out;
}

// The body as a JSON object; anything else (and a cut body) is an empty one.
base::Json objectBody(const httpx::ClientResponse& res) {
  if (res.truncated) return base::Json::object();
  auto doc = base::ParseJson(res.body);
  if (!doc || !doc->is_object()) return base::Json::object();
  return std::move(*doc);
}

// The base that the endpoint paths are appended to: the address as given, without query or
// fragment and without trailing "/", so that a path of the address is kept.
std::string endpointBase(std::string_view url) {
  std::string_view base = url.substr(0, url.find_first_of("?#"));
  return std::string(base::TrimTrailingSlashes(base));
}

httpx::ClientRequest getRequest(std::string url) {
  httpx::ClientRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.timeout = base::Timing().relayProbeTimeout;
  req.followRedirects = false;  // the node list carries the secret: never to another address
  return req;
}

base::Json probe(const base::ContextPtr& ctx, std::string_view rawURL,
                 std::string_view rawSecret) {
  const std::string url(base::TrimTrailingSlashes(base::TrimSpace(rawURL)));
  if (url.empty()) return outcome(false, kProbeEmptyURL, kDiagEmptyURL);
  auto parsed = httpx::ParseURL(url);
  if (!parsed || parsed->hostname.empty()) {
    return outcome(false, kProbeInvalidURL, kDiagInvalidURL);
  }
  const std::string scheme = base::ToLowerASCII(parsed->scheme);
  if (scheme != "http" && scheme != "https") {
    return outcome(false, kProbeInvalidURL, kDiagInvalidURL);
  }
  const std::string base = endpointBase(url);

  auto health = httpx::Fetch(ctx, getRequest(base + "/_relay/health"), kHealthBodyCap);
  if (!health) return outcome(false, kProbeUnreachable, kDiagUnreachable);
  const int64_t latencyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(health->headersAfter).count();
  const base::Json doc = objectBody(*health);
  const auto zk = doc.find("zeroKnowledge");
  if (health->status != 200 || zk == doc.end() || !zk->is_boolean() || !zk->get<bool>()) {
    base::Json out = outcome(false, kProbeNotRelay, kDiagNotRelay);
    out["latencyMs"] = latencyMs;
    return out;
  }

  base::Json out = outcome(true, kProbeOK, kDiagOK);
  out["latencyMs"] = latencyMs;
  const auto version = doc.find("version");
  out["version"] = version != doc.end() && version->is_string() ? version->get<std::string>() : "";
  const auto update = doc.find("remoteUpdateEnabled");
  out["remoteUpdateEnabled"] = update != doc.end() && update->is_boolean() ? update->get<bool>()
                                                                            : true;
  out["nodes"] = base::Json::array();

  const std::string secret(base::TrimSpace(rawSecret));
  if (secret.empty()) {
    out["code"] = kProbeNoSecret;
    diagnose(out, kDiagNoSecret);
    return out;
  }

  httpx::ClientRequest nodesReq = getRequest(base + "/_relay/nodes");
  nodesReq.headers.emplace_back("X-Relay-Secret", secret);
  auto nodes = httpx::Fetch(ctx, nodesReq, kNodesBodyCap);
  if (!nodes) {
    diagnose(out, kDiagNodesFailed);
    return out;
  }
  const int status = nodes->status;
  if (status == 401 || status == 403) {
    // 401 too: a refused secret, whichever of the two the relay answers it with.
    out["ok"] = false;
    out["code"] = kProbeBadSecret;
    diagnose(out, kDiagBadSecret);
  } else if (status == 404) {
    out["code"] = kProbeLegacyRelay;
    diagnose(out, kDiagLegacy);
  } else if (status < 200 || status > 299) {
    // The relay could not answer the query (an error, a redirect): the secret is not known
    // to be accepted.
    diagnose(out, kDiagNodesFailed);
  } else {
    const base::Json list = objectBody(*nodes);
    const auto items = list.find("nodes");
    if (items != list.end() && items->is_array()) out["nodes"] = *items;
  }
  return out;
}

}  // namespace

base::Json probeRelayEndpoint(const base::ContextPtr& ctx, std::string_view url,
                              std::string_view secret) {
  base::Json out = probe(ctx, url, secret);
  // The diagnosis's code for the console, after the fields that the result has always had.
  constexpr base::TextDef kDiagnoses[] = {kDiagEmptyURL, kDiagInvalidURL, kDiagUnreachable,
                                          kDiagNotRelay, kDiagNoSecret,   kDiagNodesFailed,
                                          kDiagBadSecret, kDiagLegacy,    kDiagOK};
  if (auto said = base::MatchText(kDiagnoses, out.value("diagnosis", ""))) {
    base::Json coded{{"text", said->message}};
    PutTextCode(coded, *said);
    out["diagnosisText"] = std::move(coded);
  }
  return out;
}

}  // namespace quorvane::server
