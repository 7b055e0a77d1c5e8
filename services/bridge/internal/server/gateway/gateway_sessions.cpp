#include "server/gateway/gateway_sessions.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace quorvane::server {

GatewayFileOps defaultGatewayFileOps() {
  GatewayFileOps ops;
  ops.write = [](const std::string& path, std::string_view data) {
    return base::WriteFileInPlace(path, data, 0600);
  };
  ops.rename = [](const std::string& from, const std::string& to) -> base::Status {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      return base::Fail("rename " + from + " failed");
    }
    return base::Ok();
  };
  ops.remove = [](const std::string& path) { (void)std::remove(path.c_str()); };
  return ops;
}

namespace {

std::optional<GatewaySessionEntry> decodeEntry(const base::Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto provider = base::JsonString(v, "ProviderID");
  auto remote = base::JsonString(v, "RemoteSessionID");
  auto workdir = base::JsonString(v, "Workdir");
  auto updated = base::JsonString(v, "UpdatedAt");
  if (!provider || !remote || !workdir || !updated) return std::nullopt;
  GatewaySessionEntry e{*provider, *remote, *workdir, {}};
  if (!updated->empty()) {
    auto at = base::ParseRFC3339(*updated);
    if (!at) return std::nullopt;
    e.UpdatedAt = *at;
  }
  return e;
}

}  // namespace

void GatewaySessions::load(const std::string& dir) {
  const std::string folder(base::TrimSpace(dir));
  if (folder.empty()) return;
  (void)base::MakeDirs(folder, 0700);
  const std::string path = base::JoinPath(folder, kGatewaySessionsFile);
  std::map<std::string, GatewaySessionEntry> table;
  if (auto text = base::ReadDataFile(path)) {
    auto doc = base::ParseJson(*text);
    if (doc && doc->is_object()) {
      size_t overlong = 0, undecodable = 0;
      for (const auto& [key, value] : doc->items()) {
        if (key.size() > kGatewaySessionKeyMax) {
          ++overlong;  // no request can use it again
          continue;
        }
        if (auto e = decodeEntry(value)) {
          table[key] = std::move(*e);
        } else {
          ++undecodable;
        }
      }
      if (overlong > 0) {
        base::Logf("[gateway] dropped {} session key(s) longer than {} bytes", overlong,
                   kGatewaySessionKeyMax);
      }
      // The next save would drop the damaged entries: the file as it was is kept aside.
      if (undecodable > 0) {
        if (auto aside = base::MoveAside(path); aside) {
          base::Logf("[gateway] {} holds {} entry(ies) that are not sessions; moved to {}", path,
                     undecodable, *aside);
        } else {
          base::Logf("[gateway] {} holds {} entry(ies) that are not sessions: {}", path,
                     undecodable, aside.error().Message());
        }
      }
    } else if (auto aside = base::MoveAside(path); aside) {
      base::Logf("[gateway] {} is not a sessions table; moved to {}", path, *aside);
    } else {
      base::Logf("[gateway] {} is not a sessions table: {}", path, aside.error().Message());
    }
  } else if (text.error().Kind() != base::ErrorKind::kNotFound) {
    if (auto aside = base::MoveAside(path); aside) {
      base::Logf("[gateway] {} could not be read; moved to {}", path, *aside);
    } else {
      base::Logf("[gateway] {} could not be read: {}", path, text.error().Message());
    }
  }
  base::MutexLock lock(mu_);
  path_ = path;
  table_ = std::move(table);
}

std::optional<GatewaySessionEntry> GatewaySessions::find(const std::string& key) const {
  base::MutexLock lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

void GatewaySessions::saveGatewaySession(const std::string& key, const std::string& agentId,
                                         const std::string& agentSessionId,
                                         const std::string& workdir) {
  if (key.empty() || key.size() > kGatewaySessionKeyMax || agentSessionId.empty()) return;
  base::MutexLock lock(mu_);
  table_[key] = GatewaySessionEntry{agentId, agentSessionId, workdir, base::Now()};
  persistGatewaySessionsLocked();
}

void GatewaySessions::persistGatewaySessionsLocked() {
  while (table_.size() > kGatewaySessionCap) {
    auto oldest = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (it->second.UpdatedAt < oldest->second.UpdatedAt) oldest = it;
    }
    // The key's mutex stays: it goes only when nobody holds or waits for it.
    table_.erase(oldest);
  }
  if (path_.empty()) return;
  base::Json doc = base::Json::object();
  for (const auto& [key, e] : table_) {
    doc[key] = base::Json{{"ProviderID", e.ProviderID},
                          {"RemoteSessionID", e.RemoteSessionID},
                          {"Workdir", e.Workdir},
                          {"UpdatedAt", base::FormatRFC3339(e.UpdatedAt)}};
  }
  const std::string text = base::EncodeJsonIndented(doc);
  const std::string tmp = base::TemporaryPath(path_);
  if (auto st = ops_.write(tmp, text); !st) {
    ops_.remove(tmp);
    base::Logf("[gateway] writing the sessions table failed: {}", st.error().Message());
    return;
  }
  if (auto st = ops_.rename(tmp, path_); !st) {
    // Some systems refuse to replace a file that another program holds open: write it in place.
    ops_.remove(tmp);
    if (auto direct = ops_.write(path_, text); !direct) {
      base::Logf("[gateway] writing the sessions table failed: {}", direct.error().Message());
    }
  }
}

GatewaySessions::KeyLock GatewaySessions::lockGatewaySession(const std::string& key) {
  if (key.empty()) return KeyLock();
  std::shared_ptr<KeyMutex> m;
  {
    base::MutexLock lock(locksMu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<KeyMutex>();
    ++slot->users;
    m = slot;
  }
  m->hold();
  return KeyLock(this, key);
}

void GatewaySessions::unlockKey(const std::string& key) {
  base::MutexLock lock(locksMu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) return;  // cannot happen: a held key has its entry
  it->second->release();
  if (--it->second->users == 0) locks_.erase(it);
}

GatewaySessions::KeyLock::~KeyLock() {
  if (owner_ != nullptr) owner_->unlockKey(key_);
}

size_t GatewaySessions::size() const {
  base::MutexLock lock(mu_);
  return table_.size();
}

size_t GatewaySessions::lockEntries() const {
  base::MutexLock lock(locksMu_);
  return locks_.size();
}

size_t GatewaySessions::lockUsers(const std::string& key) const {
  base::MutexLock lock(locksMu_);
  auto it = locks_.find(key);
  return it == locks_.end() ? 0 : it->second->users;
}

void GatewaySessions::setFileOps(GatewayFileOps ops) {
  base::MutexLock lock(mu_);
  ops_ = std::move(ops);
}

}  // namespace quorvane::server
