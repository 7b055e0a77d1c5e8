#pragma once
// The workspace sync document that the paired devices and the console share: prompt templates,
// watched sessions and folded project groups, in memory and in `workspace_sync.json` of the data
// directory. The lists are kept as the clients send them; nothing here reads their items.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"

namespace quorvane::store {

// One prompt template.
struct PromptTemplateItem {
  std::string ID;         // "id"
  std::string Title;      // "title"
  std::string Prompt;     // "prompt"
  bool AutoSend = false;  // "autoSend", omitted when false

  base::Json ToJson() const;
  // Absent and null keys read as empty; a key of another type fails naming it.
  static base::Result<PromptTemplateItem> FromJson(const base::Json& value);
  bool operator==(const PromptTemplateItem&) const = default;
};

// The document, in the file and on the wire alike.
struct WorkspaceSyncState {
  std::vector<PromptTemplateItem> PromptTemplates;  // omitted when empty
  std::vector<std::string> WatchedSessions;         // omitted when empty
  std::vector<std::string> CollapsedProjects;       // omitted when empty
  // The last change, in UTC with the fraction of a second; the zero time until the first one.
  base::ZonedTime UpdatedAt;

  base::Json ToJson() const;
  static base::Result<WorkspaceSyncState> FromJson(const base::Json& value);
};

// A change: each list that is present (also an empty one) replaces the stored list; an absent
// or null key leaves it as it is. Other keys are ignored.
struct SyncPatch {
  std::optional<std::vector<PromptTemplateItem>> PromptTemplates;
  std::optional<std::vector<std::string>> WatchedSessions;
  std::optional<std::vector<std::string>> CollapsedProjects;

  // The body of a change: an object (or null, changing no list); a key of the wrong type fails.
  static base::Result<SyncPatch> FromJson(const base::Json& value);
};

class SyncStore {
 public:
  // Opens the store on `path` (empty: memory only) and loads the file. A missing, unreadable or
  // undecodable file gives an empty document; an unreadable or undecodable one is moved aside
  // before the first write, so nothing in it is lost.
  static std::shared_ptr<SyncStore> Open(std::string path);

  SyncStore(const SyncStore&) = delete;
  SyncStore& operator=(const SyncStore&) = delete;

  // A copy of the document.
  WorkspaceSyncState Get() const;
  // Applies the patch, stamps the document with the current time and writes the file. The
  // change stays in memory when the write fails; the error is then the write's.
  base::Result<WorkspaceSyncState> Update(const SyncPatch& patch);
  // Writes the document held in memory again.
  base::Status Flush();

  const std::string& Path() const { return path_; }

 private:
  struct Private {};

 public:
  SyncStore(Private, std::string path) : path_(std::move(path)) {}

 private:
  void load();
  base::Status persistLocked() REQUIRES(mu_);

  const std::string path_;
  // held for writing while the file is written
  mutable base::SharedMutex mu_;
  WorkspaceSyncState state_ GUARDED_BY(mu_);
  // the file could not be read and is still to be moved aside
  bool asidePending_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvane::store
