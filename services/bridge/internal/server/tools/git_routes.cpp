#include "server/tools/git_routes.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "security/workdir.h"
#include "server/tools/git_tools.h"
#include "server/kit/body.h"
#include "server/index/sessions_index.h"
#include "server/settings/settings.h"

namespace quorvane::server {
namespace {

// {path, untracked} of the diff and discard bodies.
struct GitPathBody {
  std::string path;
  bool untracked = false;
};

HttpResult<GitPathBody> readPathBody(httpx::Request& r) {
  auto body = readSealedBody(r);
  if (!body) return std::unexpected(body.error());
  GitPathBody out;
  auto keys = Fields(*body).Text("path", &out.path).Bool("untracked", &out.untracked).Check();
  if (!keys) return std::unexpected(keys.error());
  return out;
}

}  // namespace

HttpResult<std::string> resolveSessionGitDir(const SessionsIndex& sessions,
                                             const std::vector<std::string>& allowed,
                                             const std::string& sessionId) {
  std::optional<SessionDetail> session = sessions.findSession(sessionId);
  if (!session) return HttpFail(404, "session not found");
  std::string dir(base::TrimSpace(session->Workdir));
  if (dir.empty() && !allowed.empty()) dir = allowed.front();
  if (session->Source == "bridge") {
    auto checked = security::ValidateWorkdir(dir, allowed);
    if (!checked) return HttpFail(403, checked.error());
    dir = *checked;
  }
  if (dir.empty() || !base::IsDirectory(dir)) return HttpFail(404, "workdir unavailable");
  return dir;
}

namespace {

HttpResult<std::string> sessionDir(const GitRoutesDeps& d, httpx::Request& r) {
  return resolveSessionGitDir(d.sessions, d.settings.allowedDirs(), r.PathValue("id"));
}

HandlerResult gitStatusRoute(const GitRoutesDeps& d, httpx::Request& r) {
  auto dir = sessionDir(d, r);
  if (!dir) return std::unexpected(dir.error());
  return Reply::JSON(collectGitStatus(r.ctx, *dir).ToJson());
}

HandlerResult gitDiffRoute(const GitRoutesDeps& d, httpx::Request& r) {
  auto dir = sessionDir(d, r);
  if (!dir) return std::unexpected(dir.error());
  auto body = readPathBody(r);
  if (!body) return std::unexpected(body.error());
  auto diff = collectGitFileDiff(r.ctx, *dir, body->path, body->untracked);
  if (!diff) return HttpFail(400, diff.error());
  base::Json reply = base::Json::object();
  reply["path"] = body->path;
  reply["diff"] = diff->diff;
  reply["truncated"] = diff->truncated;
  return Reply::JSON(std::move(reply));
}

HandlerResult gitDiscardRoute(const GitRoutesDeps& d, httpx::Request& r) {
  auto dir = sessionDir(d, r);
  if (!dir) return std::unexpected(dir.error());
  auto body = readPathBody(r);
  if (!body) return std::unexpected(body.error());
  if (auto st = discardGitFile(r.ctx, *dir, body->path, body->untracked); !st) {
    return HttpFail(400, st.error());
  }
  return Reply::JSON(collectGitStatus(r.ctx, *dir).ToJson());
}

HandlerResult gitCommitRoute(const GitRoutesDeps& d, httpx::Request& r) {
  auto dir = sessionDir(d, r);
  if (!dir) return std::unexpected(dir.error());
  auto body = readSealedBody(r);
  if (!body) return std::unexpected(body.error());
  auto message = base::JsonString(*body, "message");
  auto stageAll = base::JsonBool(*body, "stageAll");
  std::vector<std::string> paths;
  std::string bad;
  if (!message) bad = message.error().Message();
  if (!stageAll) bad = stageAll.error().Message();
  if (base::JsonHas(*body, "paths")) {
    const base::Json& list = (*body)["paths"];
    if (!list.is_array()) {
      bad = "json: key \"paths\" is not a list";
    } else {
      for (const auto& p : list) {
        if (!p.is_string()) {
          bad = "json: key \"paths\" holds a value that is not a string";
          break;
        }
        paths.push_back(p.get<std::string>());
      }
    }
  }
  if (!bad.empty()) return HttpFail(400, bad);
  auto hash = commitGitChanges(r.ctx, *dir, *message, paths, *stageAll);
  if (!hash) return HttpFail(400, hash.error());
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  reply["commitHash"] = *hash;
  reply["status"] = collectGitStatus(r.ctx, *dir).ToJson();
  return Reply::JSON(std::move(reply));
}

}  // namespace

void AddGitRoutes(RouteTable& table, const GitRoutesDeps& deps) {
  auto row = [deps](HandlerResult (*fn)(const GitRoutesDeps&, httpx::Request&)) -> RouteHandler {
    return [deps, fn](httpx::ResponseWriter&, httpx::Request& r) { return fn(deps, r); };
  };
  table.Add({
      {"GET", "/api/v1/sessions/{id}/git/status", Access::kSigned, row(gitStatusRoute)},
      {"POST", "/api/v1/sessions/{id}/git/diff", Access::kSigned, row(gitDiffRoute)},
      {"POST", "/api/v1/sessions/{id}/git/discard", Access::kSigned, row(gitDiscardRoute)},
      {"POST", "/api/v1/sessions/{id}/git/commit", Access::kSigned, row(gitCommitRoute)},
  });
}

}  // namespace quorvane::server
