#pragma once
// The bridge's registry of trust: its own X25519 key pair, the single one-time pairing code, and
// the paired devices with their shared keys. Kept in two files of the data directory,
// `bridge_key.json` and `devices.json`, both owner-only.
//
// Another process on the same data directory (the `-revoke` command while the bridge runs) may
// rewrite `devices.json`. Every change of the table, in any process, is made under an exclusive
// lock on `devices.json.lock`, held across reading the file afresh, changing the table and
// writing it back, so that no process writes back a table that misses another's change. Readers
// notice a rewrite by the file's identity before they hand out a key, and reload the table, so
// that a revoked device is not authenticated.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "e2ee/keys.h"
#include "security/paired_device.h"

namespace quorvane::security {

struct PairCode {
  std::string code;  // 32 lowercase hexadecimal digits
  base::TimePoint expiry;
  uint64_t generation = 0;  // PairCodeGeneration right after this code was issued
};

class AuthManager {
 public:
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // The bridge's public key, unpadded base64url. Takes no lock: the key never changes.
  const std::string& PublicKeyB64() const { return publicKeyB64_; }

  // Makes a new code valid for `lifetime`; every earlier code is void at once.
  base::Result<PairCode> IssuePairCode(std::chrono::nanoseconds lifetime);

  // Counts every change of the current code: each issue, and each clearing by a pairing or by
  // noticing its expiry. A holder of a link can tell from it that the link's code is void.
  uint64_t PairCodeGeneration() const { return pairGen_.load(std::memory_order_acquire); }

  // Checks the code and the proof of "pair:<id>:<code>", derives and stores the device's shared
  // key and returns the stored device. Fails with the texts the pairing route answers with: a
  // refused request (code, key or proof) as ErrorKind::kInvalid; any other kind when
  // `devices.json` could not be written, in which case nothing changed (the code stays valid).
  base::Result<PairedDevice> CompletePairing(std::string_view deviceId, std::string_view deviceName,
                                             std::string_view clientPub, std::string_view code,
                                             std::string_view proof);

  // The 32 raw bytes of the device's shared key; nullopt for an unknown device or a stored key
  // that does not decode.
  std::optional<std::string> SharedKey(std::string_view deviceId);

  struct SigningKey {
    std::string key;     // the 32 raw bytes of the shared key
    bool signsVersion2;  // the device has signed a request as version 2
  };
  // As SharedKey, with what the signature check must know about the device.
  std::optional<SigningKey> SigningKeyOf(std::string_view deviceId);

  // Records that the device signed a request as version 2 (kept in `devices.json`). An unknown
  // id, or a device already known to, changes nothing.
  void NoteSignsVersion2(std::string_view deviceId);

  // Copies of every device, each with SharedKey emptied.
  std::vector<PairedDevice> ListDevices() const;

  // Takes the reported name where the stored one is empty or a default, and every non-empty
  // reported field but ADBSerial. An unknown id is ignored.
  void UpdateDeviceMeta(std::string_view deviceId, std::string_view name, const DeviceMeta& meta);

  // True when the device existed and was removed. Fails when `devices.json` could not be
  // rewritten (or its lock not taken): the device is revoked for this process but would return
  // at the next start.
  base::Result<bool> RevokeDevice(std::string_view deviceId);

 private:
  // Identity of `devices.json` as last read: a rename by any writer changes the inode, every
  // change the ctime. `known` is false when the table must be reloaded at the next check.
  struct FileStamp {
    bool known = false;
    int statErr = 0;  // errno of stat, 0 when the file was there
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t ctimeSec = 0;
    int64_t ctimeNsec = 0;
    bool operator==(const FileStamp&) const = default;
  };

  AuthManager(std::string dataDir, e2ee::PrivateKey privKey);
  friend base::Result<std::shared_ptr<AuthManager>> NewAuthManager(const std::string& dataDir);

  class FileLock;

  FileStamp statDevices() const;
  // Reloads the table when `devices.json` is no longer what was last read.
  void refreshLocked(const FileStamp& now) REQUIRES(mu_);
  // Reads the table from `devices.json`. Only a caller that holds the file lock may move an
  // unusable file aside: without it, a file that another process has just written in its place
  // could be the one moved.
  void loadDevicesLocked(bool holdsFileLock) REQUIRES(mu_);
  // Takes the file lock and reads the table afresh under it: what a change starts from.
  base::Result<FileLock> lockForChangeLocked() REQUIRES(mu_);
  base::Status saveDevicesLocked() REQUIRES(mu_);

  // Set before the manager is shared and never changed: read without the lock.
  const std::string dataDir_;
  const std::string devicesPath_;
  const std::string lockPath_;
  const e2ee::PrivateKey privKey_;
  const std::string publicKeyB64_;

  // Writers hold it while they hold the file lock (taken after it) and write `devices.json`.
  mutable base::SharedMutex mu_;
  std::map<std::string, PairedDevice, std::less<>> devices_ GUARDED_BY(mu_);
  std::string pairCode_ GUARDED_BY(mu_);
  base::TimePoint pairExpires_ GUARDED_BY(mu_){};
  FileStamp devicesStamp_ GUARDED_BY(mu_);
  // A `devices.json` that could not be read or decoded and is still in place: it must be moved
  // aside before the table is written over it.
  bool devicesAsidePending_ GUARDED_BY(mu_) = false;
  // Devices known to sign as version 2 whose flag could not be written yet: kept across reloads
  // of the table until a write stores it, so that this run goes on refusing the older form.
  std::set<std::string, std::less<>> unsavedVersion2_ GUARDED_BY(mu_);
  // Changed only under mu_, together with pairCode_; read without it.
  std::atomic<uint64_t> pairGen_{0};
};

// Creates the data directory (0700), loads or makes the bridge key and loads the devices.
// Only a failure to make the directory or a key is returned.
base::Result<std::shared_ptr<AuthManager>> NewAuthManager(const std::string& dataDir);

}  // namespace quorvane::security
