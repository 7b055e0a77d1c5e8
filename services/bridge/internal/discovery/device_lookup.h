#pragma once
// Look-ups of devices near the PC: a MAC address from the ARP table, the devices attached over
// ADB. Neither reports an error: a failure gives an empty result.
//
// Both are free of shared state: any number of calls may run at once, each reads the table or
// starts its own adb.

#include <string>
#include <string_view>
#include <utility>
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

// "AA:BB:CC:DD:EE:FF", or "" when the address is not in the table. The kernel's table is read
// directly (no process, never blocks). Only IPv4 is looked up: an IPv4-mapped IPv6 address
// ("::ffff:192.0.2.1") counts as its IPv4 form; loopback and every other IPv6 address give "".
std::string LookupMACByIP(const std::string& address);
// The adb program: "adb" on the children's search path, else platform-tools/adb under
// $ANDROID_HOME, under $ANDROID_SDK_ROOT, or under ~/Android/Sdk; "" when there is none.
std::string findADBBinary();
// `adb devices -l` under the look-up time limit (the whole process tree is ended when it
// passes), in the order adb printed them; empty when adb is missing, fails, times out or lists
// none. adb starts its server when none runs; a server that was not running before a look-up
// and is running after it counts as the bridge's own.
std::vector<ADBDevice> ListADBDevices();
// Ends the adb server that the bridge's look-ups started (`adb kill-server` under the look-up
// time limit), if it still runs; a server that was already running is never touched. For the
// bridge's way out; later look-ups start over.
void EndOwnADBServer();

// ---- the pieces, for tests ----

// The address a look-up asks the table for: trimmed, an IPv4-mapped IPv6 address written as
// IPv4; "" when nothing may be looked up (empty, 127.0.0.1, any other address with a ":").
std::string arpLookupAddress(std::string_view address);
// The first usable MAC address of `address` in a table's text: a line counts only when one of
// its words, with "(" and ")" stripped from both ends, is the address; its first MAC-shaped
// text is taken, "-" written ":" and in upper case; the broadcast and all-zero addresses are
// passed over and the search goes on. `address` is taken as given.
std::string macFromARPTable(std::string_view table, std::string_view address);
// LookupMACByIP against the table file at `tablePath`.
std::string lookupMACByIPIn(const std::string& address, const std::string& tablePath);

// Where findADBBinary looks.
struct ADBSearch {
  std::string searchPath;   // ':'-separated; relative entries are never searched
  std::string androidHome;  // $ANDROID_HOME
  std::string sdkRoot;      // $ANDROID_SDK_ROOT
  std::string home;         // the user's home folder
};
std::string findADBBinaryIn(const ADBSearch& where);
// The devices of `adb devices -l` output, in order.
std::vector<ADBDevice> parseADBDevices(std::string_view output);
// Runs `<adb> devices -l` with the extra environment `env`; empty for an empty path.
std::vector<ADBDevice> listADBDevicesWith(
    const std::string& adb, const std::vector<std::pair<std::string, std::string>>& env = {});
// The loopback port the adb server listens on: $ANDROID_ADB_SERVER_PORT when it is a port
// number, else 5037; 0 when $ADB_SERVER_SOCKET names a server address of its own (its presence
// is then not known).
int adbServerPort();
// Whether something accepts connections on 127.0.0.1:`port`.
bool adbServerListening(int port);

}  // namespace quorvane::discovery
