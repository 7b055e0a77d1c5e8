#include "store/sync_store.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"

namespace quorvane::store {
namespace {

// A list of texts under `key`: absent or null gives nothing, a null item an empty text.
base::Result<std::optional<std::vector<std::string>>> textList(const base::Json& object,
                                                               const char* key) {
  if (!base::JsonHas(object, key)) return std::nullopt;
  const base::Json& list = object[key];
  if (!list.is_array()) return base::Failf("json: key \"{}\" is not a list", key);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return base::Failf("json: an item of \"{}\" is not a string", key);
    }
  }
  return out;
}

base::Result<std::optional<std::vector<PromptTemplateItem>>> templateList(
    const base::Json& object) {
  constexpr const char* kKey = "promptTemplates";
  if (!base::JsonHas(object, kKey)) return std::nullopt;
  const base::Json& list = object[kKey];
  if (!list.is_array()) return base::Failf("json: key \"{}\" is not a list", kKey);
  std::vector<PromptTemplateItem> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto t = PromptTemplateItem::FromJson(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

base::Json textsToJson(const std::vector<std::string>& items) {
  base::Json out = base::Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

base::Json PromptTemplateItem::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = ID;
  out["title"] = Title;
  out["prompt"] = Prompt;
  if (AutoSend) out["autoSend"] = true;
  return out;
}

base::Result<PromptTemplateItem> PromptTemplateItem::FromJson(const base::Json& value) {
  PromptTemplateItem t;
  if (value.is_null()) return t;
  if (!value.is_object()) return base::Fail("json: a prompt template is not an object");
  for (auto [key, field] : {std::pair{"id", &PromptTemplateItem::ID},
                            {"title", &PromptTemplateItem::Title},
                            {"prompt", &PromptTemplateItem::Prompt}}) {
    auto text = base::JsonString(value, key);
    if (!text) return std::unexpected(text.error());
    t.*field = std::move(*text);
  }
  auto autoSend = base::JsonBool(value, "autoSend");
  if (!autoSend) return std::unexpected(autoSend.error());
  t.AutoSend = *autoSend;
  return t;
}

base::Json WorkspaceSyncState::ToJson() const {
  base::Json out = base::Json::object();
  if (!PromptTemplates.empty()) {
    base::Json list = base::Json::array();
    for (const auto& t : PromptTemplates) list.push_back(t.ToJson());
    out["promptTemplates"] = std::move(list);
  }
  if (!WatchedSessions.empty()) out["watchedSessions"] = textsToJson(WatchedSessions);
  if (!CollapsedProjects.empty()) out["collapsedProjects"] = textsToJson(CollapsedProjects);
  out["updatedAt"] = base::FormatRFC3339(UpdatedAt);
  return out;
}

base::Result<WorkspaceSyncState> WorkspaceSyncState::FromJson(const base::Json& value) {
  if (!value.is_object()) return base::Fail("json: the sync document is not an object");
  auto patch = SyncPatch::FromJson(value);
  if (!patch) return std::unexpected(patch.error());
  WorkspaceSyncState s;
  if (patch->PromptTemplates) s.PromptTemplates = std::move(*patch->PromptTemplates);
  if (patch->WatchedSessions) s.WatchedSessions = std::move(*patch->WatchedSessions);
  if (patch->CollapsedProjects) s.CollapsedProjects = std::move(*patch->CollapsedProjects);
  auto at = base::JsonString(value, "updatedAt");
  if (!at) return std::unexpected(at.error());
  if (!at->empty()) {
    auto t = base::ParseRFC3339Zoned(*at);
    if (!t) return std::unexpected(t.error());
    s.UpdatedAt = *t;
  }
  return s;
}

base::Result<SyncPatch> SyncPatch::FromJson(const base::Json& value) {
  SyncPatch p;
  if (value.is_null()) return p;
  if (!value.is_object()) return base::Fail("json: request body is not an object");
  auto templates = templateList(value);
  if (!templates) return std::unexpected(templates.error());
  p.PromptTemplates = std::move(*templates);
  auto watched = textList(value, "watchedSessions");
  if (!watched) return std::unexpected(watched.error());
  p.WatchedSessions = std::move(*watched);
  auto collapsed = textList(value, "collapsedProjects");
  if (!collapsed) return std::unexpected(collapsed.error());
  p.CollapsedProjects = std::move(*collapsed);
  return p;
}

std::shared_ptr<SyncStore> SyncStore::Open(std::string path) {
  auto s = std::make_shared<SyncStore>(Private{}, std::move(path));
  s->load();
  return s;
}

void SyncStore::load() {
  if (path_.empty()) return;
  base::WriterLock lock(mu_);
  auto data = base::ReadDataFile(path_);
  if (!data && data.error().Is(base::ErrorKind::kNotFound)) return;
  if (data) {
    if (auto doc = base::ParseJson(*data); doc) {
      if (auto state = WorkspaceSyncState::FromJson(*doc); state) {
        state_ = std::move(*state);
        return;
      }
    }
  }
  // The document starts empty; the file is kept until something is written over it.
  asidePending_ = true;
  base::Logf("sync: {} could not be read as a sync document; it is moved aside before the next "
             "write",
             path_);
}

base::Status SyncStore::persistLocked() {
  if (path_.empty()) return base::Ok();
  if (asidePending_) {
    if (base::FileExists(path_)) {
      auto moved = base::MoveAside(path_);
      if (!moved) {
        return base::Fail(base::Wrapf(moved.error(), "sync: not written over the unreadable {}: {}",
                                      path_, moved.error().Message()));
      }
      base::Logf("sync: moved the unreadable {} aside to {}", path_, *moved);
    }
    asidePending_ = false;
  }
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty()) {
    if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  }
  return base::WriteFileAtomic(path_, base::EncodeJsonIndented(state_.ToJson()), 0600);
}

WorkspaceSyncState SyncStore::Get() const {
  base::ReaderLock lock(mu_);
  return state_;
}

base::Result<WorkspaceSyncState> SyncStore::Update(const SyncPatch& patch) {
  base::Status written;
  {
    base::WriterLock lock(mu_);
    if (patch.PromptTemplates) state_.PromptTemplates = *patch.PromptTemplates;
    if (patch.WatchedSessions) state_.WatchedSessions = *patch.WatchedSessions;
    if (patch.CollapsedProjects) state_.CollapsedProjects = *patch.CollapsedProjects;
    state_.UpdatedAt = base::ZonedTime::UTC(base::Now());
    written = persistLocked();
  }
  if (!written) return std::unexpected(written.error());
  return Get();
}

base::Status SyncStore::Flush() {
  base::WriterLock lock(mu_);
  return persistLocked();
}

}  // namespace quorvane::store
