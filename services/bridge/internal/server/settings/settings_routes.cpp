#include "server/settings/settings_routes.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "server/routing/console_rows.h"
#include "server/kit/body.h"
#include "server/kit/text_code.h"
#include "server/settings/settings.h"
#include "server/settings/texts.h"

namespace quorvane::server {
namespace {

// The absolute folder that `dir` names, without a trailing "/" ("/x/y/" is the folder "/x/y");
// empty when it has none.
std::string absoluteFolder(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return "";
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Whether `path` exists as something other than a folder (a link counts as what it leads to).
// A folder that does not exist yet may still be allowed.
bool existsAsNonFolder(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

HandlerResult handleAddAllowedDir(Settings& settings, httpx::Request& r) {
  const std::string dir(base::TrimSpace(bodyTextOrEmpty(readConsoleJSON(r), "dir")));
  base::Status saved = base::Ok();
  base::Text refused;
  if (!dir.empty()) {
    if (const std::string clean = absoluteFolder(dir); !clean.empty()) {
      // Allowed, a file would take sessions whose every turn is then refused.
      if (existsAsNonFolder(clean)) {
        refused = base::Say(texts::kNotAFolder, clean);
      } else {
        settings.addAllowedDir(clean, &saved);
      }
    }
  }
  base::Json out = base::Json::object();
  out["allowedDirs"] = allowedDirsJson(settings);
  if (!refused.message.empty()) {
    out["error"] = refused.message;
    PutTextCode(out, refused);
    return Reply::JSON(std::move(out), 400);
  }
  // The folder is allowed now, but a restart would forget it: the reply says so.
  if (!saved) {
    out["error"] = "the folder is allowed until the bridge restarts, but saving it "
                   "failed: " + saved.error().Message();
    return Reply::JSON(std::move(out), 500);
  }
  return Reply::JSON(std::move(out));
}

// The preferred listen port, kept in the launch file for the next start.
HandlerResult handleSetPort(const Settings& settings, httpx::Request& r) {
  auto body = readConsoleJSON(r);
  int64_t port = 0;
  base::Json out = base::Json::object();
  if (!body || !Fields(*body).Int("port", &port).ok() || port < 1024 || port > 65535) {
    out["ok"] = false;
    out["error"] = texts::kPortRange;
    return Reply::JSON(std::move(out), 400);
  }
  if (auto st = settings.savePreferredListenPort(static_cast<int>(port)); !st) {
    out["ok"] = false;
    out["error"] = st.error().Message();
    return Reply::JSON(std::move(out), 500);
  }
  out["ok"] = true;
  out["port"] = port;
  return Reply::JSON(std::move(out));
}

HandlerResult handleRemoveAllowedDir(Settings& settings, httpx::Request& r) {
  const std::string dir(base::TrimSpace(bodyTextOrEmpty(readConsoleJSON(r), "dir")));
  base::Status saved = base::Ok();
  const bool removed = !dir.empty() && settings.removeAllowedDir(dir, &saved);
  base::Json out = base::Json::object();
  out["ok"] = removed;
  out["allowedDirs"] = allowedDirsJson(settings);
  if (!removed) out["error"] = texts::kKeepOneDir;
  // The folder is no longer allowed, but the next start would allow it again: the reply says so.
  if (removed && !saved) {
    out["error"] = "the folder is no longer allowed, but saving that failed, so it is allowed "
                   "again after a restart: " + saved.error().Message();
    return Reply::JSON(std::move(out), 500);
  }
  return Reply::JSON(std::move(out));
}

}  // namespace

base::Json allowedDirsJson(const Settings& settings) {
  base::Json list = base::Json::array();
  for (const auto& d : settings.allowedDirs()) list.push_back(d);
  return list;
}

void AddSettingsRoutes(RouteTable& table, Settings& settings) {
  // A refused row is kept in the table's status, which the server checks once built.
  (void)table.Add({
      consoleExact("POST", "/local/allow-dirs",
                   [&settings](httpx::ResponseWriter&, httpx::Request& r) {
                     return handleAddAllowedDir(settings, r);
                   }),
      consoleExact("DELETE", "/local/allow-dirs",
                   [&settings](httpx::ResponseWriter&, httpx::Request& r) {
                     return handleRemoveAllowedDir(settings, r);
                   }),
      consoleExact("POST", "/local/port",
                   [&settings](httpx::ResponseWriter&, httpx::Request& r) {
                     return handleSetPort(settings, r);
                   }),
  });
}

}  // namespace quorvane::server
