#include "security/auth_manager.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timing.h"
#include "platform/file_lock.h"
#include "security/texts.h"

namespace quorvane::security {
namespace {

constexpr std::string_view kBridgeKeyFile = "bridge_key.json";
constexpr std::string_view kDevicesFile = "devices.json";
constexpr std::string_view kDevicesLockFile = "devices.json.lock";

constexpr std::string_view kCodeExpired = texts::kCodeExpired;
constexpr std::string_view kCodeInvalid = texts::kCodeInvalid;
constexpr std::string_view kProofInvalid = texts::kProofInvalid;
constexpr std::string_view kSaveFailed = texts::kSaveFailed;

// Names a device gets before it reports its own; a report may replace them.
bool isPlaceholderName(std::string_view name) {
  return name.empty() || name == "Android Phone" || name == "Quorvane Mobile";
}

// The key stored in `path`, when the file holds a usable one.
std::optional<e2ee::PrivateKey> readBridgeKey(const base::Result<std::string>& data) {
  if (!data) return std::nullopt;
  auto json = base::ParseJson(*data);
  if (!json || !json->is_object()) return std::nullopt;
  auto priv = base::JsonString(*json, "priv");
  if (!priv || priv->empty()) return std::nullopt;
  auto key = e2ee::ParsePrivateKey(*priv);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Uses the key in `path` when it is usable; otherwise makes a new one and stores it, first moving
// an existing unusable file aside. Failing to store it is not an error: the key serves this run.
// Nothing read from the file is ever logged (a parse error may quote it).
base::Result<e2ee::PrivateKey> loadOrCreateBridgeKey(const std::string& path) {
  const auto data = base::ReadDataFile(path);
  if (auto key = readBridgeKey(data)) return std::move(*key);

  auto key = e2ee::GenerateKey();
  if (!key) return std::unexpected(key.error());

  const bool exists = data.has_value() || !data.error().Is(base::ErrorKind::kNotFound);
  if (exists) {
    auto moved = base::MoveAside(path);
    if (!moved) {
      base::Logf("bridge key: {} is unusable and cannot be moved aside ({}); using a new key for "
                 "this run only",
                 path, moved.error().Message());
      return key;
    }
    base::Logf("bridge key: {} was unusable, moved aside to {}; made a new key", path, *moved);
  }
  base::Json file = base::Json::object();
  file["priv"] = e2ee::PrivateKeyB64(*key);
  if (auto st = base::WriteFileAtomic(path, base::EncodeJson(file), 0600); !st) {
    base::Logf("bridge key: cannot store the new key: {}", st.error().Message());
  }
  return key;
}

}  // namespace

// The exclusive lock on `devices.json.lock` while the object lives. Every process on the data
// folder holds it across its read, change and write of `devices.json`; a holder keeps it for a
// read and a write of a small file, so a wait that runs out means a stuck process.
class AuthManager::FileLock {
 public:
  static base::Result<FileLock> Take(const std::string& path) {
    const int fd = platform::OpenLockFile(path, 0600);
    if (fd < 0) {
      const int err = errno;
      return base::Fail(fmt::format("devices: cannot open the lock file {}: {}", path,
                                    std::strerror(err)));
    }
    FileLock held(fd);
    const auto deadline = base::SteadyClock::now() + base::Timing().devicesLockWait;
    while (!platform::TryLockExclusive(fd)) {
      if (base::SteadyClock::now() >= deadline) {
        return base::Fail(fmt::format(
            "devices: {} is held by another process (still after {} ms); the paired devices "
            "were not changed",
            path, base::Timing().devicesLockWait.count()));
      }
      std::this_thread::sleep_for(base::Timing().devicesLockPoll);
    }
    return held;
  }
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() { platform::CloseFd(fd_); }  // closing the only descriptor gives the lock up

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

AuthManager::AuthManager(std::string dataDir, e2ee::PrivateKey privKey)
    : dataDir_(std::move(dataDir)),
      devicesPath_(base::JoinPath(dataDir_, kDevicesFile)),
      lockPath_(base::JoinPath(dataDir_, kDevicesLockFile)),
      privKey_(std::move(privKey)),
      publicKeyB64_(e2ee::PublicKeyB64(privKey_)) {}

base::Result<std::shared_ptr<AuthManager>> NewAuthManager(const std::string& dataDir) {
  if (auto st = base::MakeDirs(dataDir, 0700); !st) return std::unexpected(st.error());
  auto key = loadOrCreateBridgeKey(base::JoinPath(dataDir, kBridgeKeyFile));
  if (!key) return std::unexpected(key.error());
  std::shared_ptr<AuthManager> mgr(new AuthManager(dataDir, std::move(*key)));
  {
    base::WriterLock lock(mgr->mu_);
    // Without the file lock the table is still read; an unusable file then waits for the next
    // change to be moved aside.
    auto held = AuthManager::FileLock::Take(mgr->lockPath_);
    if (!held) base::Logf("{}", held.error().Message());
    mgr->loadDevicesLocked(held.has_value());
  }
  return mgr;
}

AuthManager::FileStamp AuthManager::statDevices() const {
  FileStamp s;
  s.known = true;
  struct stat st{};
  if (::stat(devicesPath_.c_str(), &st) != 0) {
    s.statErr = errno;
    return s;
  }
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.ctimeSec = static_cast<int64_t>(st.st_ctim.tv_sec);
  s.ctimeNsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return s;
}

void AuthManager::refreshLocked(const FileStamp& now) {
  if (now != devicesStamp_) loadDevicesLocked(/*holdsFileLock=*/false);
}

base::Result<AuthManager::FileLock> AuthManager::lockForChangeLocked() {
  auto held = FileLock::Take(lockPath_);
  if (!held) return held;
  // Read whatever the stamp says: a rewrite can leave size, inode number and time as they were.
  loadDevicesLocked(/*holdsFileLock=*/true);
  return held;
}

void AuthManager::loadDevicesLocked(bool holdsFileLock) {
  devices_.clear();
  devicesAsidePending_ = false;
  // Taken before reading: a change that lands after this is seen at the next check.
  devicesStamp_ = statDevices();

  auto data = base::ReadDataFile(devicesPath_);
  if (!data && data.error().Is(base::ErrorKind::kNotFound)) return;

  std::map<std::string, PairedDevice, std::less<>> table;
  bool usable = false;
  if (data) {
    auto json = base::ParseJson(*data);
    usable = json.has_value() && (json->is_array() || json->is_null());
    if (usable && json->is_array()) {
      for (const base::Json& item : *json) {
        if (item.is_null()) continue;
        auto device = PairedDeviceFromJson(item);
        if (!device) {
          usable = false;
          break;
        }
        std::string id = device->ID;
        table.insert_or_assign(std::move(id), std::move(*device));  // a later record wins
      }
    }
  }
  if (usable) {
    devices_ = std::move(table);
    for (auto it = unsavedVersion2_.begin(); it != unsavedVersion2_.end();) {
      auto device = devices_.find(*it);
      if (device == devices_.end()) {
        it = unsavedVersion2_.erase(it);  // revoked meanwhile
        continue;
      }
      device->second.SignsVersion2 = true;
      ++it;
    }
    return;
  }

  // Unreadable or not a device list: start with no devices, and keep the file from being
  // replaced by the next write.
  devicesAsidePending_ = true;
  if (!holdsFileLock) return;
  if (auto moved = base::MoveAside(devicesPath_); moved) {
    devicesAsidePending_ = false;
    base::Logf("devices: {} could not be read as a device list; moved aside to {}", devicesPath_,
               *moved);
  } else {
    base::Logf("devices: {} could not be read as a device list and cannot be moved aside: {}",
               devicesPath_, moved.error().Message());
  }
}

base::Status AuthManager::saveDevicesLocked() {
  if (devicesAsidePending_) {
    if (base::FileExists(devicesPath_)) {
      auto moved = base::MoveAside(devicesPath_);
      if (!moved) {
        return base::Fail(base::Wrapf(moved.error(), "devices: not written over the unreadable {}: {}",
                                      devicesPath_, moved.error().Message()));
      }
      base::Logf("devices: moved the unreadable {} aside to {}", devicesPath_, *moved);
    }
    devicesAsidePending_ = false;
  }
  base::Json list = base::Json::array();
  for (const auto& [id, device] : devices_) list.push_back(PairedDeviceToJson(device));
  if (auto st = base::WriteFileAtomic(devicesPath_, base::EncodeJsonIndented(list), 0600); !st) {
    return st;
  }
  unsavedVersion2_.clear();  // the table written carries every flag
  // Another instance may replace the file between our rename and any stat we could take, so the
  // file is read back at the next check instead of trusting a stat taken now.
  devicesStamp_.known = false;
  return base::Ok();
}

base::Result<PairCode> AuthManager::IssuePairCode(std::chrono::nanoseconds lifetime) {
  auto code = base::RandomHex(16);
  base::WriterLock lock(mu_);
  const uint64_t gen = pairGen_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!code) {
    pairCode_.clear();  // a fresh code was asked for: the old one is void either way
    return std::unexpected(code.error());
  }
  pairCode_ = *code;
  pairExpires_ = base::Now() + lifetime;
  return PairCode{pairCode_, pairExpires_, gen};
}

base::Result<PairedDevice> AuthManager::CompletePairing(std::string_view deviceId,
                                                        std::string_view deviceName,
                                                        std::string_view clientPub,
                                                        std::string_view code,
                                                        std::string_view proof) {
  base::WriterLock lock(mu_);
  constexpr auto kRefused = base::ErrorKind::kInvalid;
  if (pairCode_.empty() || base::Now() > pairExpires_) {
    if (!pairCode_.empty()) pairGen_.fetch_add(1, std::memory_order_acq_rel);
    pairCode_.clear();
    return base::Fail(std::string(kCodeExpired), kRefused);
  }
  if (!e2ee::ConstantTimeEqual(code, pairCode_)) {
    return base::Fail(std::string(kCodeInvalid), kRefused);
  }

  auto key = e2ee::DeriveSharedKey(privKey_, clientPub, pairCode_);
  if (!key) {
    return base::Fail(fmt::format(texts::kKeyAgreementFailed, key.error().Message()), kRefused);
  }
  if (!e2ee::VerifyProof(*key, fmt::format("pair:{}:{}", deviceId, pairCode_), proof)) {
    return base::Fail(std::string(kProofInvalid), kRefused);
  }

  auto held = lockForChangeLocked();
  if (!held) {
    base::Logf("devices: pairing not saved: {}", held.error().Message());
    return base::Fail(base::Wrapf(held.error(), "{}: {}", kSaveFailed, held.error().Message()));
  }
  const base::TimePoint now = base::Now();
  PairedDevice device;
  device.ID = std::string(deviceId);
  device.Name = std::string(deviceName);
  device.SharedKey = base::EncodeBase64URL(*key);
  device.PairedAt = now;
  device.LastSeenAt = now;
  std::optional<PairedDevice> previous;
  if (auto it = devices_.find(device.ID); it != devices_.end()) {
    previous = it->second;
    // Pairing again does not make the device one that may sign the older way.
    device.SignsVersion2 = previous->SignsVersion2;
  }
  devices_.insert_or_assign(device.ID, device);
  if (auto st = saveDevicesLocked(); !st) {
    // A pairing that would be gone after a restart is no pairing: the table goes back to what
    // the file holds, and the code stays valid for another try.
    if (previous) {
      devices_.insert_or_assign(device.ID, std::move(*previous));
    } else {
      devices_.erase(device.ID);
    }
    base::Logf("devices: save after pairing failed: {}", st.error().Message());
    return base::Fail(base::Wrapf(st.error(), "{}: {}", kSaveFailed, st.error().Message()));
  }
  pairCode_.clear();
  pairGen_.fetch_add(1, std::memory_order_acq_rel);
  return device;
}

std::optional<std::string> AuthManager::SharedKey(std::string_view deviceId) {
  auto found = SigningKeyOf(deviceId);
  if (!found) return std::nullopt;
  return std::move(found->key);
}

std::optional<AuthManager::SigningKey> AuthManager::SigningKeyOf(std::string_view deviceId) {
  const FileStamp now = statDevices();
  // Handed the table under the lock: the analysis does not see the lock from inside the lambda.
  auto lookup = [&](const auto& devices) -> std::optional<SigningKey> {
    auto it = devices.find(deviceId);
    if (it == devices.end()) return std::nullopt;
    return SigningKey{it->second.SharedKey, it->second.SignsVersion2};
  };
  std::optional<SigningKey> found;
  bool current = false;
  {
    base::ReaderLock lock(mu_);
    if (now == devicesStamp_) {
      current = true;
      found = lookup(devices_);
    }
  }
  if (!current) {
    base::WriterLock lock(mu_);
    refreshLocked(now);
    found = lookup(devices_);
  }
  if (!found) return std::nullopt;
  auto raw = base::DecodeBase64URL(found->key);
  if (!raw) return std::nullopt;
  found->key = std::move(*raw);
  return found;
}

void AuthManager::NoteSignsVersion2(std::string_view deviceId) {
  base::WriterLock lock(mu_);
  auto held = lockForChangeLocked();
  auto it = devices_.find(deviceId);
  if (it == devices_.end() || it->second.SignsVersion2) return;
  it->second.SignsVersion2 = true;
  // Kept in memory even when the write fails: this run goes on refusing the older form.
  unsavedVersion2_.insert(it->first);
  if (!held) {
    base::Logf("devices: a version 2 signature not saved: {}", held.error().Message());
  } else if (auto st = saveDevicesLocked(); !st) {
    base::Logf("devices: save after noting a version 2 signature failed: {}",
               st.error().Message());
  }
}

std::vector<PairedDevice> AuthManager::ListDevices() const {
  base::ReaderLock lock(mu_);
  std::vector<PairedDevice> out;
  out.reserve(devices_.size());
  for (const auto& [id, device] : devices_) {
    out.push_back(device);
    out.back().SharedKey.clear();
  }
  return out;
}

void AuthManager::UpdateDeviceMeta(std::string_view deviceId, std::string_view name,
                                   const DeviceMeta& meta) {
  base::WriterLock lock(mu_);
  auto held = lockForChangeLocked();
  if (!held) {
    base::Logf("devices: a device report not saved: {}", held.error().Message());
    return;
  }
  auto it = devices_.find(deviceId);
  if (it == devices_.end()) return;
  PairedDevice& device = it->second;

  if (!name.empty() && isPlaceholderName(device.Name)) device.Name = std::string(name);

  auto take = [](std::string& stored, const std::string& reported) {
    if (!reported.empty()) stored = reported;
  };
  DeviceMeta& m = device.Meta;
  take(m.Brand, meta.Brand);
  take(m.Manufacturer, meta.Manufacturer);
  take(m.Model, meta.Model);
  take(m.Device, meta.Device);
  take(m.Product, meta.Product);
  take(m.AndroidVer, meta.AndroidVer);
  take(m.AndroidID, meta.AndroidID);
  take(m.MAC, meta.MAC);
  take(m.LastIP, meta.LastIP);
  take(m.AppVersion, meta.AppVersion);
  // ADBSerial is never taken from a report.

  device.LastSeenAt = base::Now();
  if (auto st = saveDevicesLocked(); !st) {
    base::Logf("devices: save after a device report failed: {}", st.error().Message());
  }
}

base::Result<bool> AuthManager::RevokeDevice(std::string_view deviceId) {
  base::WriterLock lock(mu_);
  auto held = lockForChangeLocked();
  if (!held) {
    // Revoked here at least: this process authenticates the device no more.
    if (auto it = devices_.find(deviceId); it != devices_.end()) devices_.erase(it);
    base::Logf("devices: revoke not saved: {}", held.error().Message());
    return base::Fail(held.error());
  }
  auto it = devices_.find(deviceId);
  if (it == devices_.end()) return false;
  devices_.erase(it);
  unsavedVersion2_.erase(std::string(deviceId));
  if (auto st = saveDevicesLocked(); !st) {
    base::Logf("devices: save after revoking a device failed: {}", st.error().Message());
    return base::Fail(st.error());
  }
  return true;
}

}  // namespace quorvane::security
