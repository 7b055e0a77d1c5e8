// The device's git routes for a session's working directory.

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "security/workdir.h"
#include "server/git_tools.h"
#include "server/server.h"

namespace quorvane::server {
namespace {

base::Json errorJson(const std::string& message) {
  base::Json j = base::Json::object();
  j["error"] = message;
  return j;
}

// {path, untracked} of the diff and discard bodies.
struct gitPathBody {
  std::string path;
  bool untracked = false;
};

base::Result<gitPathBody> readPathBody(httpx::Request& r) {
  auto body = readEncryptedJSON(r);
  if (!body) return base::Fail(body.error());
  auto path = base::JsonString(*body, "path");
  if (!path) return base::Fail(path.error());
  auto untracked = base::JsonBool(*body, "untracked");
  if (!untracked) return base::Fail(untracked.error());
  return gitPathBody{*path, *untracked};
}

}  // namespace

base::Result<std::string> Server::resolveSessionGitDir(const std::string& sessionId,
                                                       int* status) {
  *status = 404;
  std::optional<SessionDetail> session = loadAnySession(sessionId);
  if (!session) return base::Fail("session not found", base::ErrorKind::kNotFound);
  std::vector<std::string> allowed = getAllowedDirs();
  std::string dir(base::TrimSpace(session->Workdir));
  if (dir.empty() && !allowed.empty()) dir = allowed.front();
  if (session->Source == "bridge") {
    auto checked = security::ValidateWorkdir(dir, allowed);
    if (!checked) {
      *status = 403;
      return base::Fail(checked.error());
    }
    dir = *checked;
  }
  struct stat st {};
  if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("workdir unavailable", base::ErrorKind::kNotFound);
  }
  return dir;
}

void Server::handleSessionGitStatus(httpx::ResponseWriter& w, httpx::Request& r) {
  int status = 0;
  auto dir = resolveSessionGitDir(r.PathValue("id"), &status);
  if (!dir) {
    writeEncryptedJSON(w, r, status, errorJson(dir.error().Message()));
    return;
  }
  writeEncryptedJSON(w, r, 200, collectGitStatus(r.ctx, *dir).ToJson());
}

void Server::handleSessionGitDiff(httpx::ResponseWriter& w, httpx::Request& r) {
  int status = 0;
  auto dir = resolveSessionGitDir(r.PathValue("id"), &status);
  if (!dir) {
    writeEncryptedJSON(w, r, status, errorJson(dir.error().Message()));
    return;
  }
  auto body = readPathBody(r);
  if (!body) {
    writeEncryptedJSON(w, r, 400, errorJson(body.error().Message()));
    return;
  }
  auto diff = collectGitFileDiff(r.ctx, *dir, body->path, body->untracked);
  if (!diff) {
    writeEncryptedJSON(w, r, 400, errorJson(diff.error().Message()));
    return;
  }
  base::Json reply = base::Json::object();
  reply["path"] = body->path;
  reply["diff"] = diff->diff;
  reply["truncated"] = diff->truncated;
  writeEncryptedJSON(w, r, 200, reply);
}

void Server::handleSessionGitDiscard(httpx::ResponseWriter& w, httpx::Request& r) {
  int status = 0;
  auto dir = resolveSessionGitDir(r.PathValue("id"), &status);
  if (!dir) {
    writeEncryptedJSON(w, r, status, errorJson(dir.error().Message()));
    return;
  }
  auto body = readPathBody(r);
  if (!body) {
    writeEncryptedJSON(w, r, 400, errorJson(body.error().Message()));
    return;
  }
  if (auto st = discardGitFile(r.ctx, *dir, body->path, body->untracked); !st) {
    writeEncryptedJSON(w, r, 400, errorJson(st.error().Message()));
    return;
  }
  writeEncryptedJSON(w, r, 200, collectGitStatus(r.ctx, *dir).ToJson());
}

void Server::handleSessionGitCommit(httpx::ResponseWriter& w, httpx::Request& r) {
  int status = 0;
  auto dir = resolveSessionGitDir(r.PathValue("id"), &status);
  if (!dir) {
    writeEncryptedJSON(w, r, status, errorJson(dir.error().Message()));
    return;
  }
  auto body = readEncryptedJSON(r);
  if (!body) {
    writeEncryptedJSON(w, r, 400, errorJson(body.error().Message()));
    return;
  }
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
  if (!bad.empty()) {
    writeEncryptedJSON(w, r, 400, errorJson(bad));
    return;
  }
  auto hash = commitGitChanges(r.ctx, *dir, *message, paths, *stageAll);
  if (!hash) {
    writeEncryptedJSON(w, r, 400, errorJson(hash.error().Message()));
    return;
  }
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  reply["commitHash"] = *hash;
  reply["status"] = collectGitStatus(r.ctx, *dir).ToJson();
  writeEncryptedJSON(w, r, 200, reply);
}

}  // namespace quorvane::server
