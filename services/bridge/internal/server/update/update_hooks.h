#pragma once
// What the bridge update calls, which the host gives the server and tests replace.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::server {

// What the bridge update calls: the self-update itself and the restart that ends this process
// image. The bridge's start-up gives a restart that shuts the bridge down before the re-exec;
// an empty one stands for the bare re-exec, which returns (logged, the process serving on)
// only when the exec failed. Tests replace them; an empty self-update stands for the real one.
struct UpdateHooks {
  std::function<base::Result<std::string>(const base::ContextPtr& ctx,
                                          const std::string& component,
                                          const std::string& current, const std::string& prefix)>
      selfUpdate;
  std::function<void()> restart;
};

}  // namespace quorvane::server
