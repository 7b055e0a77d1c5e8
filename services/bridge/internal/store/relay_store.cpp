#include "store/relay_store.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"

namespace quorvane::store {
namespace {

using TextField = std::pair<const char*, std::string RelayProfile::*>;

// The text keys of RelayProfile.
constexpr TextField kTextFields[] = {
    {"id", &RelayProfile::ID},
    {"name", &RelayProfile::Name},
    {"url", &RelayProfile::URL},
    {"secret", &RelayProfile::Secret},
    {"nodeId", &RelayProfile::NodeID},
    {"ghProxy", &RelayProfile::GhProxy},
    {"sshHost", &RelayProfile::SSHHost},
    {"sshUser", &RelayProfile::SSHUser},
    {"sshKeyPath", &RelayProfile::SSHKeyPath},
};

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string trimURL(std::string_view url) {
  std::string u = trimmed(url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

base::Result<std::string> newRelayID() {
  auto hex = base::RandomHex(4);
  if (!hex) return std::unexpected(hex.error());
  return "rly_" + *hex;
}

}  // namespace

base::Json RelayProfile::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = ID;
  out["name"] = Name;
  out["url"] = URL;
  out["secret"] = Secret;
  out["nodeId"] = NodeID;
  if (!GhProxy.empty()) out["ghProxy"] = GhProxy;
  if (!SSHHost.empty()) out["sshHost"] = SSHHost;
  if (SSHPort != 0) out["sshPort"] = SSHPort;
  if (!SSHUser.empty()) out["sshUser"] = SSHUser;
  if (!SSHKeyPath.empty()) out["sshKeyPath"] = SSHKeyPath;
  return out;
}

base::Result<RelayProfile> RelayProfile::FromJson(const base::Json& value) {
  if (!value.is_object()) return base::Fail("json: relay profile is not an object");
  RelayProfile p;
  for (const auto& [key, field] : kTextFields) {
    auto text = base::JsonString(value, key);
    if (!text) return std::unexpected(text.error());
    p.*field = std::move(*text);
  }
  auto port = base::JsonInt(value, "sshPort");
  if (!port) return std::unexpected(port.error());
  p.SSHPort = *port;
  return p;
}

std::shared_ptr<RelayStore> RelayStore::Open(std::string path, std::string seedGhProxy) {
  auto s = std::make_shared<RelayStore>(Private{}, std::move(path), std::move(seedGhProxy));
  s->load();
  return s;
}

void RelayStore::load() {
  base::WriterLock lock(mu_);
  auto data = base::ReadDataFile(path_);
  if (!data && data.error().Is(base::ErrorKind::kNotFound)) return;

  bool usable = false;
  std::string active;
  std::vector<RelayProfile> items;
  bool held = false;
  if (data) {
    auto doc = base::ParseJson(*data);
    usable = doc.has_value() && doc->is_object();
    if (usable) {
      auto id = base::JsonString(*doc, "activeId");
      usable = id.has_value();
      if (usable) active = std::move(*id);
    }
    if (usable && base::JsonHas(*doc, "items")) {
      const base::Json& list = (*doc)["items"];
      usable = list.is_array();
      held = usable;
      for (size_t i = 0; usable && i < list.size(); ++i) {
        auto p = RelayProfile::FromJson(list[i]);
        if (!p) {
          usable = false;
          break;
        }
        items.push_back(std::move(*p));
      }
    }
  }
  if (usable) {
    activeID_ = std::move(active);
    items_ = std::move(items);
    itemsHeld_ = held;
    return;
  }

  // Unreadable or not a relay file: the store starts empty, and the file is kept from being
  // replaced by the next write.
  asidePending_ = true;
  if (auto moved = base::MoveAside(path_); moved) {
    asidePending_ = false;
    base::Logf("relays: {} could not be read as a relay list; moved aside to {}", path_, *moved);
  } else {
    base::Logf("relays: {} could not be read as a relay list and cannot be moved aside: {}", path_,
               moved.error().Message());
  }
}

base::Status RelayStore::saveLocked() {
  if (asidePending_) {
    if (base::FileExists(path_)) {
      auto moved = base::MoveAside(path_);
      if (!moved) {
        return base::Fail(base::Wrapf(moved.error(),
                                      "relays: not written over the unreadable {}: {}", path_,
                                      moved.error().Message()));
      }
      base::Logf("relays: moved the unreadable {} aside to {}", path_, *moved);
    }
    asidePending_ = false;
  }
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty()) (void)base::MakeDirs(dir, 0700);

  base::Json doc = base::Json::object();
  doc["activeId"] = activeID_;
  if (itemsHeld_) {
    base::Json list = base::Json::array();
    for (const auto& p : items_) list.push_back(p.ToJson());
    doc["items"] = std::move(list);
  } else {
    doc["items"] = nullptr;
  }
  return base::WriteFileAtomic(path_, base::EncodeJsonIndented(doc), 0600);
}

const RelayProfile* RelayStore::findLocked(std::string_view id) const {
  for (const auto& p : items_) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

void RelayStore::SeedDefault(std::string_view url, std::string_view secret,
                             std::string_view nodeID) {
  const std::string u = trimURL(url);
  if (u.empty()) return;
  base::WriterLock lock(mu_);
  for (const auto& p : items_) {
    if (!base::EqualFoldASCII(p.URL, u)) continue;
    // Known relay: what is stored wins over the command line.
    if (findLocked(activeID_) == nullptr) {
      activeID_ = p.ID;
      if (auto st = saveLocked(); !st) base::Logf("relays: {}", st.error().Message());
    }
    return;
  }
  auto id = newRelayID();
  if (!id) {
    base::Logf("relays: cannot enter the relay of the command line: {}", id.error().Message());
    return;
  }
  RelayProfile p;
  p.ID = *id;
  p.Name = "默认中继";
  p.URL = u;
  p.Secret = trimmed(secret);
  p.NodeID = trimmed(nodeID);
  p.GhProxy = seedGhProxy_;
  items_.insert(items_.begin(), std::move(p));
  itemsHeld_ = true;
  activeID_ = *id;
  if (auto st = saveLocked(); !st) base::Logf("relays: {}", st.error().Message());
}

std::pair<std::string, std::vector<RelayProfile>> RelayStore::List() const {
  base::ReaderLock lock(mu_);
  return {activeID_, items_};
}

std::optional<RelayProfile> RelayStore::Get(std::string_view id) const {
  base::ReaderLock lock(mu_);
  if (const RelayProfile* p = findLocked(id)) return *p;
  return std::nullopt;
}

std::optional<RelayProfile> RelayStore::Active() const {
  base::ReaderLock lock(mu_);
  if (const RelayProfile* p = findLocked(activeID_)) return *p;
  return std::nullopt;
}

RelayStore::UpsertResult RelayStore::Upsert(RelayProfile p) {
  p.URL = trimURL(p.URL);
  for (std::string* s :
       {&p.Name, &p.NodeID, &p.Secret, &p.GhProxy, &p.SSHHost, &p.SSHUser, &p.SSHKeyPath}) {
    *s = trimmed(*s);
  }
  if (p.SSHPort < 0 || p.SSHPort > 65535) p.SSHPort = 0;
  if (p.Name.empty()) p.Name = p.URL;

  base::WriterLock lock(mu_);
  if (!p.ID.empty()) {
    for (auto& stored : items_) {
      if (stored.ID != p.ID) continue;
      if (p.Secret.empty()) p.Secret = stored.Secret;
      stored = p;
      return {p, saveLocked()};
    }
  }
  auto id = newRelayID();
  if (!id) return {p, base::Fail(id.error())};
  p.ID = *id;
  items_.push_back(p);
  itemsHeld_ = true;
  return {p, saveLocked()};
}

RelayStore::DeleteResult RelayStore::Delete(std::string_view id) {
  base::WriterLock lock(mu_);
  std::erase_if(items_, [&](const RelayProfile& p) { return p.ID == id; });
  bool wasActive = activeID_ == id;
  if (wasActive) activeID_.clear();
  return {wasActive, saveLocked()};
}

RelayStore::SetActiveResult RelayStore::SetActive(std::string_view id) {
  base::WriterLock lock(mu_);
  if (id.empty()) {
    activeID_.clear();
    return {std::nullopt, saveLocked()};
  }
  const RelayProfile* p = findLocked(id);
  if (p == nullptr) {
    return {std::nullopt,
            base::Fail(fmt::format("relay profile not found: {}", id), base::ErrorKind::kNotFound)};
  }
  activeID_ = p->ID;
  RelayProfile copy = *p;
  return {std::move(copy), saveLocked()};
}

}  // namespace quorvane::store
