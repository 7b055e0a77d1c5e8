#pragma once
// The Codex configuration that points the real program at the loopback fake model
// (tests/peers/codex/fake_model.mjs) listening on `port`.

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvane::testing {

inline std::string FakeCodexConfig(std::string_view port) {
  return fmt::format(R"(model = "gpt-6-sol"
model_provider = "fake"
approval_policy = "never"
sandbox_mode = "read-only"
check_for_update_on_startup = false

[model_providers.fake]
name = "Fake"
base_url = "http://127.0.0.1:{}/v1"
env_key = "FAKE_MODEL_API_KEY"
wire_api = "responses"
request_max_retries = 2
stream_max_retries = 2
stream_idle_timeout_ms = 300000

[analytics]
enabled = false

[feedback]
enabled = false
)",
                     port);
}

// Why the real program's command sandbox cannot run here, or empty when it can: the sandbox
// needs a user and mount namespace, which a container or chroot may refuse.
inline std::string CodexSandboxUnavailable() {
  if (std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") == 0) return "";
  return "this machine refuses a user and mount namespace (`unshare -Urm true` fails), which the "
         "Codex program's command sandbox needs";
}

}  // namespace quorvane::testing
