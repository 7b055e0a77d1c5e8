#pragma once
// The relay servers the bridge knows and which one is active, in `relays.json` of the data
// directory. The store only keeps records: it never dials a relay or touches the tunnel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sources.h"

namespace quorvane::store {

struct RelayProfile {
  std::string ID;          // "id": "rly_" + 8 lowercase hexadecimal digits
  std::string Name;        // "name"
  std::string URL;         // "url": without a trailing "/"
  std::string Secret;      // "secret"
  std::string NodeID;      // "nodeId": empty means the bridge's own node id
  std::string GhProxy;     // "ghProxy", omitted when empty
  std::string SSHHost;     // "sshHost", omitted when empty
  int64_t SSHPort = 0;     // "sshPort", omitted when 0
  std::string SSHUser;     // "sshUser", omitted when empty
  std::string SSHKeyPath;  // "sshKeyPath", omitted when empty

  base::Json ToJson() const;
  // Absent and null keys read as empty; a value of the wrong type fails.
  static base::Result<RelayProfile> FromJson(const base::Json& value);
  bool operator==(const RelayProfile&) const = default;
};

class RelayStore {
 public:
  // Opens the store on `path` and loads it. A missing, unreadable or invalid file gives an
  // empty store; an unreadable or invalid one is moved aside before anything is written.
  // `seedGhProxy` is the mirror prefix that SeedDefault gives a new profile; by default the
  // sources' ghProxyDefault.
  static std::shared_ptr<RelayStore> Open(std::string path,
                                          std::string seedGhProxy = base::Sources().ghProxyDefault);

  RelayStore(const RelayStore&) = delete;
  RelayStore& operator=(const RelayStore&) = delete;

  // Enters the relay of the command line: an unknown URL becomes a new, active profile in
  // front of the others; a known one (letter case aside) is kept as stored and only becomes
  // active when no profile is. Reports nothing.
  void SeedDefault(std::string_view url, std::string_view secret, std::string_view nodeID);

  // The active id and copies of all profiles in stored order.
  std::pair<std::string, std::vector<RelayProfile>> List() const;
  std::optional<RelayProfile> Get(std::string_view id) const;
  std::optional<RelayProfile> Active() const;

  struct UpsertResult {
    RelayProfile profile;  // as stored
    base::Status written;
  };
  // Saves a profile: an existing id is replaced in place (a blank secret keeps the stored one);
  // an empty or unknown id gets a fresh id at the end. The change stays in memory when the
  // file cannot be written.
  UpsertResult Upsert(RelayProfile p);

  struct DeleteResult {
    bool wasActive = false;
    base::Status written;
  };
  DeleteResult Delete(std::string_view id);

  struct SetActiveResult {
    std::optional<RelayProfile> profile;  // empty for an empty id and for an unknown one
    base::Status status;  // the write's result, or a not-found error for an unknown id
  };
  // An empty id clears the active choice; an unknown id changes nothing.
  SetActiveResult SetActive(std::string_view id);

  const std::string& Path() const { return path_; }

 private:
  struct Private {};

 public:
  RelayStore(Private, std::string path, std::string seedGhProxy)
      : path_(std::move(path)), seedGhProxy_(std::move(seedGhProxy)) {}

 private:
  void load();
  base::Status saveLocked() REQUIRES(mu_);
  const RelayProfile* findLocked(std::string_view id) const REQUIRES_SHARED(mu_);

  const std::string path_;
  const std::string seedGhProxy_;

  mutable base::SharedMutex mu_;  // held for writing while the file is written
  std::string activeID_ GUARDED_BY(mu_);
  std::vector<RelayProfile> items_ GUARDED_BY(mu_);
  // false while the store never held a list: "items" is then null
  bool itemsHeld_ GUARDED_BY(mu_) = false;
  // the file could not be read and is still to be moved aside
  bool asidePending_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvane::store
