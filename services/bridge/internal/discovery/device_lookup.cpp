#include "discovery/device_lookup.h"

#include <nlohmann/json.hpp>

namespace quorvane::discovery {

base::Json ADBDevice::ToJson() const {
  base::Json out = base::Json::object();
  out["serial"] = Serial;
  out["state"] = State;
  if (!Product.empty()) out["product"] = Product;
  if (!Model.empty()) out["model"] = Model;
  if (!Device.empty()) out["device"] = Device;
  if (!TransportID.empty()) out["transportId"] = TransportID;
  return out;
}

std::string LookupMACByIP(const std::string&) { return ""; }
std::string findADBBinary() { return ""; }
std::vector<ADBDevice> ListADBDevices() { return {}; }

}  // namespace quorvane::discovery
