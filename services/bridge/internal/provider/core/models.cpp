#include "provider/core/models.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timing.h"
#include "platform/dirs.h"
#include "procutil/process.h"
#include "provider/core/effort.h"

namespace quorvane::provider {
namespace {

using nlohmann::json;

using base::ms;

std::string textOf(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::vector<ModelOption> groupAntigravityModels(const std::vector<ModelOption>& models) {
  struct Group {
    ModelOption opt;
    std::set<std::string> efforts;
  };
  std::vector<std::string> order;
  std::map<std::string, Group> groups;
  for (const ModelOption& m : models) {
    EffortSplit split = splitEffortSuffix(m.id, m.name);
    auto [it, fresh] = groups.try_emplace(split.id);
    if (fresh) {
      it->second.opt.id = split.id;
      it->second.opt.name = split.name;
      order.push_back(split.id);
    }
    if (!split.effort.empty()) it->second.efforts.insert(split.effort);
    for (const std::string& level : m.reasoningLevels) {
      if (std::string e = normalizeEffort(level); !e.empty()) it->second.efforts.insert(e);
    }
  }
  std::vector<ModelOption> out;
  out.reserve(order.size());
  for (const std::string& id : order) {
    Group& g = groups[id];
    if (!g.efforts.empty()) {
      for (std::string_view e : kCanonicalEfforts) {
        if (g.efforts.count(std::string(e)) != 0) g.opt.reasoningLevels.emplace_back(e);
      }
      if (g.efforts.count("medium") != 0) {
        g.opt.defaultReasoning = "medium";
      } else if (!g.opt.reasoningLevels.empty()) {
        g.opt.defaultReasoning = g.opt.reasoningLevels.front();
      }
    }
    out.push_back(std::move(g.opt));
  }
  return out;
}

std::vector<ModelOption> parseAgyModelsOutput(std::string_view output) {
  std::vector<ModelOption> out;
  for (const std::string& raw : base::Split(output, '\n')) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || base::StartsWith(line, "Fetching")) continue;
    const size_t tab = line.find('\t');
    const std::string_view id = base::TrimSpace(line.substr(0, tab));
    if (id.empty() || id.find(' ') != std::string_view::npos) continue;
    std::string_view name;
    if (tab != std::string_view::npos) name = base::TrimSpace(line.substr(tab + 1));
    out.push_back({std::string(id), std::string(name.empty() ? id : name), {}, ""});
  }
  return out;
}

std::string agyModelsCachePath() {
  auto home = platform::HomeDir();
  if (!home) return "";
  return base::JoinPath(base::JoinPath(*home, ".quorvane"), "agy_models_cache.json");
}

std::vector<ModelOption> loadAgyModelsDiskCache() {
  const std::string path = agyModelsCachePath();
  if (path.empty()) return {};
  auto text = base::ReadDataFile(path);
  if (!text) return {};
  const json doc = json::parse(*text, nullptr, false);
  if (!doc.is_array()) return {};
  std::vector<ModelOption> out;
  for (const json& item : doc) {
    if (!item.is_object()) return {};
    ModelOption m;
    m.id = textOf(item, "id");
    m.name = textOf(item, "name");
    if (auto it = item.find("reasoningLevels"); it != item.end() && it->is_array()) {
      for (const json& l : *it) {
        if (l.is_string()) m.reasoningLevels.push_back(l.get<std::string>());
      }
    }
    m.defaultReasoning = textOf(item, "defaultReasoning");
    out.push_back(std::move(m));
  }
  return out;
}

void saveAgyModelsDiskCache(const std::vector<ModelOption>& models) {
  const std::string path = agyModelsCachePath();
  if (path.empty() || models.empty()) return;
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!base::FileExists(dir) && !base::MakeDirs(dir, 0700)) return;
  base::Json list = base::Json::array();
  for (const ModelOption& m : models) list.push_back(m.ToJson());
  (void)base::WriteFileInPlace(path, base::EncodeJson(list), 0600);
}

AntigravityModels::AntigravityModels(base::ClockPtr clock, base::TaskGroup& tasks)
    : clock_(clock ? std::move(clock) : base::RealClock()), tasks_(tasks) {}

bool AntigravityModels::refresh(const std::string& executable) {
  {
    base::WriterLock lock(mu_);
    if (refreshing_) return false;
    refreshing_ = true;
  }
  // The task holds this object, not its host: the host's task group is joined before the
  // object goes.
  const bool started = tasks_.Go([this, executable](const base::ContextPtr& ctx) {
    runRefresh(ctx, executable);
    base::WriterLock lock(mu_);
    refreshing_ = false;
  });
  if (!started) {
    base::WriterLock lock(mu_);
    refreshing_ = false;
  }
  return started;
}

void AntigravityModels::runRefresh(const base::ContextPtr& ctx, const std::string& executable) {
  auto [runCtx, cancel] = base::Context::WithTimeout(ctx, ms(base::Timing().agyModelsTimeout));
  procutil::Command cmd;
  cmd.program = executable;
  cmd.args = {"models"};
  cmd.ctx = runCtx;
  procutil::HideWindow(&cmd);
  procutil::RunResult run = procutil::Run(std::move(cmd));
  cancel();
  if (!run.status) return;
  std::vector<ModelOption> parsed = parseAgyModelsOutput(run.stdoutText);
  if (parsed.empty()) return;
  std::vector<ModelOption> grouped = groupAntigravityModels(parsed);
  {
    base::WriterLock lock(mu_);
    models_ = std::move(grouped);
    lastRun_ = clock_->Now();
  }
  saveAgyModelsDiskCache(parsed);
}

std::vector<ModelOption> AntigravityModels::fetch(const std::string& executable) {
  if (executable.empty()) return {};
  std::vector<ModelOption> copy;
  bool stale;
  {
    const auto now = clock_->Now();
    base::ReaderLock lock(mu_);
    copy = models_;
    stale = copy.empty() || !lastRun_ || now - *lastRun_ >= ms(base::Timing().agyModelsRefresh);
  }
  if (copy.empty()) {
    std::vector<ModelOption> disk = loadAgyModelsDiskCache();
    if (!disk.empty()) {
      std::vector<ModelOption> grouped = groupAntigravityModels(disk);
      base::WriterLock lock(mu_);
      if (models_.empty()) models_ = std::move(grouped);
      copy = models_;
    }
  }
  if (stale) refresh(executable);
  return copy;
}

std::vector<ModelOption> CodexModels::fetch() {
  auto home = platform::HomeDir();
  if (!home) return {};
  const std::string dir = base::JoinPath(*home, ".codex");
  for (const char* file : {"models_cache.json", "models.json"}) {
    const std::string path = base::JoinPath(dir, file);
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) continue;
    const auto bytes = std::filesystem::file_size(path, ec);
    if (ec) continue;
    const int64_t mtime = static_cast<int64_t>(written.time_since_epoch().count());
    const int64_t size = static_cast<int64_t>(bytes);
    {
      base::ReaderLock lock(mu_);
      if (cache_.path == path && cache_.mtimeTicks == mtime && cache_.size == size &&
          !cache_.models.empty()) {
        return cache_.models;
      }
    }
    auto text = base::ReadFile(path);
    if (!text) continue;
    const json doc = json::parse(*text, nullptr, false);
    if (!doc.is_object()) continue;
    auto list = doc.find("models");
    if (list == doc.end() || !list->is_array() || list->empty()) continue;

    std::vector<ModelOption> out;
    std::set<std::string> seen;
    for (const json& m : *list) {
      if (out.size() >= 16) break;
      if (!m.is_object() || textOf(m, "visibility") == "hide") continue;
      std::string id = textOf(m, "slug");
      if (id.empty()) id = textOf(m, "id");
      if (id.empty() || !seen.insert(id).second) continue;
      ModelOption opt;
      opt.name = textOf(m, "display_name");
      if (opt.name.empty()) opt.name = textOf(m, "name");
      if (opt.name.empty()) opt.name = id;
      opt.id = std::move(id);
      if (auto levels = m.find("supported_reasoning_levels");
          levels != m.end() && levels->is_array()) {
        for (const json& l : *levels) {
          if (!l.is_object()) continue;
          std::string e = normalizeEffort(textOf(l, "effort"));
          if (!e.empty() && std::find(opt.reasoningLevels.begin(), opt.reasoningLevels.end(), e) ==
                                opt.reasoningLevels.end()) {
            opt.reasoningLevels.push_back(std::move(e));
          }
        }
      }
      opt.defaultReasoning = normalizeEffort(textOf(m, "default_reasoning_level"));
      if (opt.defaultReasoning.empty() && !opt.reasoningLevels.empty()) {
        opt.defaultReasoning = opt.reasoningLevels.front();
      }
      out.push_back(std::move(opt));
    }
    if (out.empty()) continue;
    base::WriterLock lock(mu_);
    cache_ = Cache{path, mtime, size, out};
    return out;
  }
  return {};
}

}  // namespace quorvane::provider
