#pragma once
// The local API's sessions: which agent session a caller's session key resumes, kept in
// "gateway_sessions.json" (at most kGatewaySessionCap entries, the oldest go first), and one
// lock per session key, so that requests sharing a key run one after the other.
//
// Locks, in this order: a key's mutex (held by a chat request for its whole turn), then mu_
// (the table; held while its file is written). locksMu_ is a leaf, held only to find, count
// and drop a key's mutex; nobody waits for a key's mutex while holding it or mu_.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace quorvane::server {

inline constexpr std::string_view kGatewaySessionsFile = "gateway_sessions.json";
inline constexpr size_t kGatewaySessionCap = 200;
// The longest session key taken, in bytes: room for any id or hash a caller keys its
// conversations by. Longer keys are refused, and dropped from the file when it is loaded.
inline constexpr size_t kGatewaySessionKeyMax = 256;

struct GatewaySessionEntry {
  std::string ProviderID;       // the agent the session belongs to
  std::string RemoteSessionID;  // the agent's own session id
  std::string Workdir;          // the folder of the turn that saved it (kept, not compared)
  base::TimePoint UpdatedAt{};  // when it was last saved
};

// How the table reaches its file; tests replace a step to make it fail.
struct GatewayFileOps {
  std::function<base::Status(const std::string& path, std::string_view data)> write;
  std::function<base::Status(const std::string& from, const std::string& to)> rename;
  std::function<void(const std::string& path)> remove;
};
GatewayFileOps defaultGatewayFileOps();

class GatewaySessions {
 public:
  GatewaySessions() : ops_(defaultGatewayFileOps()) {}

  // Loads the sessions file of `dir` into a fresh table. A missing file gives an empty table; a
  // file that is not a JSON object is moved aside ("<name>.corrupt-<time>") first. Members that
  // are not entries (a field of the wrong type among them) are skipped, and the file is moved
  // aside as well, so that the next save does not drop them unseen. A blank `dir` changes nothing.
  void load(const std::string& dir);

  // The entry of `key`, if any.
  std::optional<GatewaySessionEntry> find(const std::string& key) const;
  // Stores {agent, agent session, folder, now} under `key` and writes the file; nothing when
  // the key or the agent session id is empty. Failed writes are logged; the table stays.
  void saveGatewaySession(const std::string& key, const std::string& agentId,
                          const std::string& agentSessionId, const std::string& workdir);

  // Holds one key's mutex until destroyed; holds nothing for an empty key.
  class KeyLock {
   public:
    KeyLock() = default;
    KeyLock(KeyLock&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    KeyLock& operator=(KeyLock&&) = delete;
    ~KeyLock();

   private:
    friend class GatewaySessions;
    KeyLock(GatewaySessions* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    GatewaySessions* owner_ = nullptr;
    std::string key_;
  };
  // Takes the key's mutex, waiting without a time limit while another request holds it.
  KeyLock lockGatewaySession(const std::string& key);

  // Entries in the table, and keys whose mutex is held or waited for (tests).
  size_t size() const;
  size_t lockEntries() const;
  // Requests holding or waiting for `key`'s mutex (tests).
  size_t lockUsers(const std::string& key) const;
  // Replaces how the file is written (tests).
  void setFileOps(GatewayFileOps ops);

 private:
  struct KeyMutex {
    // Taken in lockGatewaySession and released by the KeyLock's end, in another call: the
    // analysis follows a lock only within one function, so these two are not checked.
    void hold() NO_THREAD_SAFETY_ANALYSIS { mu.Lock(); }
    void release() NO_THREAD_SAFETY_ANALYSIS { mu.Unlock(); }
    base::Mutex mu;
    size_t users = 0;  // holders and waiters; guarded by the owner's locksMu_
  };
  void unlockKey(const std::string& key);
  // Trims the table to the cap and writes the file.
  void persistGatewaySessionsLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;  // held while the file is written
  std::string path_ GUARDED_BY(mu_);  // empty until load: nothing is written
  std::map<std::string, GatewaySessionEntry> table_ GUARDED_BY(mu_);
  GatewayFileOps ops_ GUARDED_BY(mu_);

  mutable base::Mutex locksMu_;  // a leaf
  std::map<std::string, std::shared_ptr<KeyMutex>, std::less<>> locks_ GUARDED_BY(locksMu_);
};

}  // namespace quorvane::server
