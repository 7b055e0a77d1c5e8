#pragma once
// Binding the bridge's listener: a loopback probe for the all-addresses host, and, when the port
// was not given explicitly, a fall-back over the next twenty ports.

#include <memory>
#include <string>

#include "base/error.h"
#include "httpx/conn.h"

namespace quorvane::bridge {

base::Result<std::unique_ptr<httpx::Listener>> tryBindPort(const std::string& host, int port);

struct BoundListener {
  std::unique_ptr<httpx::Listener> listener;  // null when nothing could be bound
  int port = 0;                               // the port in use (or tried first)
  std::string notice;                         // for the user; empty when the port was free
  std::optional<base::Error> error;
};
BoundListener bindBridgeListener(const std::string& host, int port, bool explicitPort);

}  // namespace quorvane::bridge
