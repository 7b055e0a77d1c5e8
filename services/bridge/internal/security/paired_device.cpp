#include "security/paired_device.h"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorvane::security {
namespace {

using MetaField = std::pair<std::string_view, std::string DeviceMeta::*>;

// The JSON keys of DeviceMeta in their written order.
constexpr std::array<MetaField, 11> kMetaFields = {{
    {"brand", &DeviceMeta::Brand},
    {"manufacturer", &DeviceMeta::Manufacturer},
    {"model", &DeviceMeta::Model},
    {"device", &DeviceMeta::Device},
    {"product", &DeviceMeta::Product},
    {"androidVer", &DeviceMeta::AndroidVer},
    {"androidId", &DeviceMeta::AndroidID},
    {"mac", &DeviceMeta::MAC},
    {"lastIp", &DeviceMeta::LastIP},
    {"appVersion", &DeviceMeta::AppVersion},
    {"adbSerial", &DeviceMeta::ADBSerial},
}};

base::Result<base::TimePoint> readTime(const base::Json& object, std::string_view key) {
  auto text = base::JsonString(object, key);
  if (!text) return std::unexpected(text.error());
  if (text->empty() && !base::JsonHas(object, key)) return base::TimePoint{};
  auto t = base::ParseRFC3339(*text);
  if (!t) return base::Fail(base::Wrapf(t.error(), "json: key \"{}\": {}", key, t.error().Message()));
  return *t;
}

}  // namespace

base::Json DeviceMetaToJson(const DeviceMeta& meta) {
  base::Json out = base::Json::object();
  for (const auto& [key, field] : kMetaFields) {
    const std::string& value = meta.*field;
    if (!value.empty()) out[std::string(key)] = value;
  }
  return out;
}

base::Result<DeviceMeta> DeviceMetaFromJson(const base::Json& value) {
  DeviceMeta meta;
  if (value.is_null()) return meta;
  if (!value.is_object()) return base::Fail("json: device meta is not an object");
  for (const auto& [key, field] : kMetaFields) {
    auto text = base::JsonString(value, key);
    if (!text) return std::unexpected(text.error());
    meta.*field = std::move(*text);
  }
  return meta;
}

base::Json PairedDeviceToJson(const PairedDevice& device) {
  base::Json out = base::Json::object();
  out["id"] = device.ID;
  out["name"] = device.Name;
  out["sharedKey"] = device.SharedKey;
  out["meta"] = DeviceMetaToJson(device.Meta);
  out["pairedAt"] = base::FormatRFC3339(device.PairedAt);
  out["lastSeenAt"] = base::FormatRFC3339(device.LastSeenAt);
  if (device.SignsVersion2) out["signsVersion2"] = true;
  return out;
}

base::Result<PairedDevice> PairedDeviceFromJson(const base::Json& value) {
  if (!value.is_object()) return base::Fail("json: paired device is not an object");
  PairedDevice device;
  for (auto [key, field] : {std::pair{"id", &PairedDevice::ID}, std::pair{"name", &PairedDevice::Name},
                            std::pair{"sharedKey", &PairedDevice::SharedKey}}) {
    auto text = base::JsonString(value, key);
    if (!text) return std::unexpected(text.error());
    device.*field = std::move(*text);
  }
  if (auto it = value.find("meta"); it != value.end()) {
    auto meta = DeviceMetaFromJson(*it);
    if (!meta) return std::unexpected(meta.error());
    device.Meta = std::move(*meta);
  }
  auto pairedAt = readTime(value, "pairedAt");
  if (!pairedAt) return std::unexpected(pairedAt.error());
  device.PairedAt = *pairedAt;
  auto lastSeenAt = readTime(value, "lastSeenAt");
  if (!lastSeenAt) return std::unexpected(lastSeenAt.error());
  device.LastSeenAt = *lastSeenAt;
  auto signsVersion2 = base::JsonBool(value, "signsVersion2");
  if (!signsVersion2) return std::unexpected(signsVersion2.error());
  device.SignsVersion2 = *signsVersion2;
  return device;
}

}  // namespace quorvane::security
