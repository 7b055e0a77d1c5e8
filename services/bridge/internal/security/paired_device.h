#pragma once
// The records of the pairing registry and their JSON form in `devices.json`.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quorvane::security {

// What a device reports about itself. Each field is written only when not empty, in this order.
struct DeviceMeta {
  std::string Brand;         // "brand"
  std::string Manufacturer;  // "manufacturer"
  std::string Model;         // "model"
  std::string Device;        // "device"
  std::string Product;       // "product"
  std::string AndroidVer;    // "androidVer"
  std::string AndroidID;     // "androidId"
  std::string MAC;           // "mac"
  std::string LastIP;        // "lastIp"
  std::string AppVersion;    // "appVersion"
  std::string ADBSerial;     // "adbSerial": kept as loaded, never taken from a report

  bool operator==(const DeviceMeta&) const = default;
};

// One paired device, one entry of `devices.json`.
struct PairedDevice {
  std::string ID;         // "id": as the device chose it at pairing
  std::string Name;       // "name"
  std::string SharedKey;  // "sharedKey": 32 bytes as unpadded base64url
  DeviceMeta Meta;        // "meta": always written, holding only its non-empty fields
  base::TimePoint PairedAt{};    // "pairedAt"
  base::TimePoint LastSeenAt{};  // "lastSeenAt"
  // "signsVersion2": written only when true. Set once the device has signed a request as
  // version 2 (query included); such a device is never verified by the path-only form again.
  bool SignsVersion2 = false;

  bool operator==(const PairedDevice&) const = default;
};

base::Json DeviceMetaToJson(const DeviceMeta& meta);
// Absent and null keys read as empty; unknown keys are ignored; a value that is not text fails.
base::Result<DeviceMeta> DeviceMetaFromJson(const base::Json& value);

base::Json PairedDeviceToJson(const PairedDevice& device);
// As DeviceMetaFromJson; points in time must be RFC 3339 text.
base::Result<PairedDevice> PairedDeviceFromJson(const base::Json& value);

}  // namespace quorvane::security
