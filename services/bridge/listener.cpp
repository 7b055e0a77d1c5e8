#include "listener.h"

#include <fmt/core.h>

#include "base/strings.h"
#include "platform/netif.h"
#include "texts.h"

namespace quorvane::bridge {

base::Result<std::unique_ptr<httpx::Listener>> tryBindPort(const std::string& hostIn, int port) {
  std::string host(base::TrimSpace(hostIn));
  if (host.empty() || host == "0.0.0.0") {
    // Another program listening on the loopback address alone would take our local console's
    // requests; count the port as taken.
    auto probe = httpx::ListenTCP("127.0.0.1", port, httpx::IPFamily::kIPv4);
    if (!probe) {
      return base::Fail(base::Wrapf(probe.error(), "127.0.0.1:{} occupied: {}", port,
                                    probe.error().Message()));
    }
    (*probe)->Close();
    probe->reset();
    return httpx::ListenTCP("0.0.0.0", port, httpx::IPFamily::kIPv4);
  }
  auto ip = platform::ParseIP(host);
  auto family = (ip && ip->IsV4()) ? httpx::IPFamily::kIPv4 : httpx::IPFamily::kAny;
  return httpx::ListenTCP(host, port, family);
}

BoundListener bindBridgeListener(const std::string& host, int port, bool explicitPort) {
  if (port < 1 || port > 65535) port = 7890;
  auto first = tryBindPort(host, port);
  if (first) return BoundListener{std::move(*first), port, "", std::nullopt};
  if (explicitPort) {
    return BoundListener{nullptr, port,
                         fmt::format(texts::kPortTaken, port, first.error().Message()),
                         first.error()};
  }
  for (int p = port + 1; p <= port + 20 && p <= 65535; ++p) {
    auto next = tryBindPort(host, p);
    if (next) {
      return BoundListener{std::move(*next), p,
                           fmt::format(texts::kPortSwitched, port, p),
                           std::nullopt};
    }
  }
  return BoundListener{nullptr, port,
                       fmt::format(texts::kNoPortFree, port, port + 20,
                                   first.error().Message()),
                       first.error()};
}

}  // namespace quorvane::bridge
