#pragma once
// The bridge's LAN addresses: the one pairing links name, and the list the health reply offers.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/netif.h"

namespace quorvane::server {

// True for interfaces that may carry the LAN address: up, not loopback, and not a proxy tunnel,
// container or virtual switch by name.
bool isLanInterface(const platform::NetInterface& nif);
// The first 192.168/16 address, else the first 10/8 or 172.16/12 one, else "127.0.0.1".
std::string detectLanIPFrom(const std::vector<platform::NetInterface>& interfaces);
std::string detectLanIP();

// "http://<ipv4>:<port>" of the usable addresses: home networks (192.168/16) first, then
// 10/8 and 172.16/12, each in the order listed, without repeats, at most 3. Other addresses,
// loopback, link-local, 198.18/15 and proxy, container or virtual interfaces are left out.
std::vector<std::string> lanEndpointsFrom(const std::vector<platform::NetInterface>& interfaces,
                                          int port);
// The same for this computer's interfaces (none when they cannot be listed).
std::vector<std::string> detectLANEndpoints(int port);

// detectLANEndpoints for a reply that many requests ask for: the interfaces are listed again
// only once the last listing is older than the cache time (lanAddressCache of the timing table),
// so a burst of requests costs one listing while a changed address still shows within that time.
// A listing that fails is not kept. Safe from any number of threads.
class LanEndpointsCache {
 public:
  using Lister = std::function<base::Result<std::vector<platform::NetInterface>>()>;
  explicit LanEndpointsCache(base::ClockPtr clock = base::RealClock(),
                             Lister list = platform::ListInterfaces);

  std::vector<std::string> endpoints(int port);

 private:
  const base::ClockPtr clock_;
  const Lister list_;
  const base::Duration maxAge_;
  // The listing itself runs outside it.
  base::Mutex mu_;
  // none before the first listing
  std::optional<base::SteadyClock::time_point> listedAt_ GUARDED_BY(mu_);
  std::vector<platform::NetInterface> interfaces_ GUARDED_BY(mu_);
  int port_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> endpoints_ GUARDED_BY(mu_);  // lanEndpointsFrom(interfaces_, port_)
};

}  // namespace quorvane::server
