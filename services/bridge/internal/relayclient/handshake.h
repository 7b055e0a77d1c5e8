#pragma once
// The steps of one connection to a relay before the multiplexed session starts: where to dial,
// the upgrade request, and reading the relay's answer.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "httpx/conn.h"

namespace quorvane::relayclient {

// What a relay URL says about the connection; the URL's path, query and user part play no role.
struct Target {
  std::string host;        // the URL's host with its port as written: the upgrade's Host line
  std::string dialHost;    // host name or IP literal (no brackets) to connect to
  int port = 0;            // the URL's port, else 443 for "https" and 80 for any other scheme
  bool tls = false;        // scheme "https"
  std::string serverName;  // the name the certificate must carry: the host without its port
};

// Fails with "invalid relay url: <url>" when the URL does not parse or names no host.
base::Result<Target> ParseTarget(std::string_view url);

// Whether `secret` can be a relay secret: no control character (below 0x20, and 0x7f), so that
// it stays one header value of the upgrade. Fails with "relay secret must not contain control
// characters" (the secret itself is never named).
base::Status CheckSecret(std::string_view secret);

// The upgrade request, byte for byte. A header value holding CR, LF or NUL is never written: it
// fails with "relay handshake: <field> holds a line break or NUL" (the value is not named).
base::Result<std::string> HandshakeRequest(const Target& t, std::string_view nodeID,
                                           std::string_view secret);

// Connects to the target: TCP, and for "https" TLS verified against the system's trusted roots
// (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and the host name or IP address, all within
// `timeout`. The connecting runs as a task of `background`. Gives up early ("context canceled")
// when `ctx` ends; the abandoned attempt finishes on its task and is dropped.
base::Result<std::unique_ptr<httpx::Conn>> Dial(const base::ContextPtr& ctx, const Target& t,
                                                base::Duration timeout,
                                                base::TaskGroup& background);

// Sends the upgrade request and reads the relay's answer within `timeout`; on 101 gives the bytes
// the relay sent right behind its answer (the start of the multiplexed session), which must be
// read before anything else. Any other status fails with "relay rejected handshake: HTTP <n>".
base::Result<std::string> Upgrade(httpx::Conn& conn, const Target& t, std::string_view nodeID,
                                  std::string_view secret, base::Duration timeout);

// The connection to run the session on: reads come first from `pending`, then from `conn`;
// everything else goes to `conn`.
std::unique_ptr<httpx::Conn> WithPending(std::shared_ptr<httpx::Conn> conn, std::string pending);

// TLS client over an established connection (tls_conn.cpp); the handshake ends by `deadline`.
base::Result<std::unique_ptr<httpx::Conn>> StartTLS(std::unique_ptr<httpx::Conn> raw,
                                                    const std::string& serverName,
                                                    base::SteadyClock::time_point deadline);

}  // namespace quorvane::relayclient
