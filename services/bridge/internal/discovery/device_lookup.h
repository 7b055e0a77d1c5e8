#pragma once
// Look-ups of devices near the PC: a MAC address from the ARP table, the devices attached over
// ADB. Neither reports an error: a failure gives an empty result.

#include <string>
#include <vector>

#include "base/json.h"

namespace quorvane::discovery {

// One device line of `adb devices -l`.
struct ADBDevice {
  std::string Serial;
  std::string State;
  std::string Product;      // omitted when empty
  std::string Model;        // omitted when empty
  std::string Device;       // omitted when empty
  std::string TransportID;  // omitted when empty

  base::Json ToJson() const;
  bool operator==(const ADBDevice&) const = default;
};

// "AA:BB:CC:DD:EE:FF", or "" when the address is not in the table.
std::string LookupMACByIP(const std::string& address);
std::string findADBBinary();
std::vector<ADBDevice> ListADBDevices();

}  // namespace quorvane::discovery
