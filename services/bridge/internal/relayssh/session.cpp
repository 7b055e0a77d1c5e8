#include "relayssh/session.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "relayssh/commands.h"
#include "relayssh/known_hosts.h"
#include "relayssh/output_collector.h"
#include "relayssh/texts.h"

namespace quorvane::relayssh {
namespace {

using base::SteadyClock;
using namespace std::chrono_literals;

constexpr int kPollSliceMs = 100;
constexpr int kMaxInteractiveRounds = 8;

void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

int millisUntil(SteadyClock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kPollSliceMs));
}

// Clears its text on every way out.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// A connected TCP socket in blocking mode, within `until` and while `ctx` runs.
base::Result<int> dial(const std::string& host, int port, SteadyClock::time_point until,
                       const base::ContextPtr& ctx) {
  const std::string address = sshAddress(host, port);
  if (port < 1 || port > 65535) return base::Failf("dial tcp {}: invalid port", address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Failf("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc));
  }
  std::string lastErr = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      rc = -1;
      for (;;) {
        if (ctx->Done()) {
          lastErr = "i/o timeout";
          break;
        }
        if (SteadyClock::now() >= until) {
          lastErr = "i/o timeout";
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, std::max(1, millisUntil(until)));
        if (n < 0 && errno != EINTR) {
          lastErr = std::strerror(errno);
          break;
        }
        if (n > 0) {
          int soErr = 0;
          socklen_t len = sizeof soErr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
          if (soErr == 0) {
            rc = 0;
          } else {
            lastErr = std::string("connect: ") + std::strerror(soErr);
          }
          break;
        }
      }
    } else if (rc != 0) {
      lastErr = std::string("connect: ") + std::strerror(errno);
    }
    if (rc == 0) {
      ::freeaddrinfo(list);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    if (ctx->Done()) break;
  }
  ::freeaddrinfo(list);
  return base::Failf("dial tcp {}: {}", address, lastErr);
}

// The SHA-256 fingerprint of the server's host key.
base::Result<std::string> hostKeyFingerprint(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) {
    return base::Fail("ssh: the server sent no host key");
  }
  char* b64 = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || b64 == nullptr) return base::Fail("ssh: cannot read the host key");
  auto blob = base::DecodeBase64Std(b64);
  ssh_string_free_char(b64);
  if (!blob) return base::Fail("ssh: cannot read the host key");
  return FingerprintOfBlob(*blob);
}

int keyboardInteractive(ssh_session s, std::string_view password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < kMaxInteractiveRounds; ++round) {
    const int n = ssh_userauth_kbdint_getnprompts(s);
    const auto answers = setupKeyChallenge(n > 0 ? static_cast<size_t>(n) : 0, password);
    for (size_t i = 0; i < answers.size(); ++i) {
      Wiped answer{std::string(answers[i])};
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answer.text.c_str()) < 0) {
        return SSH_AUTH_ERROR;
      }
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

// Log-in with the run's methods in their order, each only when the server still offers it.
base::Status authenticate(ssh_session s, const RemoteRun& run) {
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return base::Failf("ssh: {}", ssh_get_error(s));
  std::vector<std::string> tried{"none"};
  for (AuthMethod m : run.methods) {
    const int offered = ssh_userauth_list(s, nullptr);
    if (m == AuthMethod::kPublicKey) {
      if (!(offered & SSH_AUTH_METHOD_PUBLICKEY) || !run.signer) continue;
      tried.push_back("publickey");
      rc = ssh_userauth_publickey(s, nullptr, run.signer->key());
    } else if (m == AuthMethod::kPassword) {
      if (!(offered & SSH_AUTH_METHOD_PASSWORD)) continue;
      tried.push_back("password");
      Wiped pw{std::string(run.password)};
      rc = ssh_userauth_password(s, nullptr, pw.text.c_str());
    } else {
      if (!(offered & SSH_AUTH_METHOD_INTERACTIVE)) continue;
      tried.push_back("keyboard-interactive");
      rc = keyboardInteractive(s, run.password);
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return base::Failf("ssh: {}", ssh_get_error(s));
  }
  return base::Failf(
      "ssh: handshake failed: ssh: unable to authenticate, attempted methods [{}], no supported "
      "methods remain",
      base::Join(tried, " "));
}

// What the channel's callbacks learn; written and read on the run's thread only.
struct ChannelState {
  OutputCollector* out = nullptr;
  bool eof = false;
  bool closed = false;
  std::optional<int> exitStatus;
  std::string exitSignal;
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  static_cast<ChannelState*>(user)->out->Append(
      std::string_view(static_cast<const char*>(data), len));
  return static_cast<int>(len);
}
void onEOF(ssh_session, ssh_channel, void* user) { static_cast<ChannelState*>(user)->eof = true; }
void onClose(ssh_session, ssh_channel, void* user) {
  static_cast<ChannelState*>(user)->closed = true;
}
void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ChannelState*>(user)->exitStatus = status;
}
void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* user) {
  static_cast<ChannelState*>(user)->exitSignal = signal && *signal ? signal : "unknown";
}

// Runs the command on an authenticated session until it ends or `ctx` does.
base::Status runCommand(ssh_session s, const RemoteRun& run, OutputCollector& out,
                        const base::ContextPtr& ctx) {
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return base::Failf("ssh: {}", ssh_get_error(s));
  ChannelState st;
  st.out = &out;
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &st;
  cb.channel_data_function = onData;
  cb.channel_eof_function = onEOF;
  cb.channel_close_function = onClose;
  cb.channel_exit_status_function = onExitStatus;
  cb.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&cb);
  ssh_event ev = nullptr;
  struct Cleanup {
    ssh_session s;
    ssh_channel& ch;
    ssh_event& ev;
    ~Cleanup() {
      if (ev) {
        ssh_event_remove_session(ev, s);
        ssh_event_free(ev);
      }
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
  } cleanup{s, ch, ev};

  if (ssh_channel_open_session(ch) != SSH_OK) return base::Failf("ssh: {}", ssh_get_error(s));
  ssh_set_channel_callbacks(ch, &cb);
  if (ssh_channel_request_exec(ch, run.command.c_str()) != SSH_OK) {
    return base::Failf("ssh: {}", ssh_get_error(s));
  }
  if (!run.input.empty() &&
      ssh_channel_write(ch, run.input.data(), static_cast<uint32_t>(run.input.size())) < 0) {
    return base::Failf("ssh: {}", ssh_get_error(s));
  }
  ssh_channel_send_eof(ch);

  ev = ssh_event_new();
  if (ev == nullptr || ssh_event_add_session(ev, s) != SSH_OK) {
    return base::Fail("ssh: cannot wait for the command");
  }
  const auto ended = [&] { return st.closed || (st.eof && (st.exitStatus || !st.exitSignal.empty())); };
  while (!ended()) {
    if (ctx->Done()) return base::Fail(*ctx->Err());
    if (ssh_event_dopoll(ev, kPollSliceMs) == SSH_ERROR) {
      if (ended()) break;
      if (ctx->Done()) return base::Fail(*ctx->Err());
      return base::Failf("ssh: {}", ssh_get_error(s));
    }
  }
  if (st.exitStatus) {
    if (*st.exitStatus == 0) return {};
    return base::Failf("Process exited with status {}", *st.exitStatus);
  }
  if (!st.exitSignal.empty()) return base::Failf("Process exited with signal {}", st.exitSignal);
  return base::Fail("wait: remote command exited without exit status or exit signal");
}

// The session runs over the connected socket, reads no configuration files and keeps no host
// keys of its own (ours are checked after the handshake).
void configureSession(ssh_session s, const RemoteRun& run, int sock) {
  const bool no = false;
  long timeoutSecs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(run.limit).count() + 2);
  socket_t sfd = sock;
  const int port = run.port;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, run.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, run.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeoutSecs);
  ssh_options_set(s, SSH_OPTIONS_FD, &sfd);
}

}  // namespace

std::vector<std::string_view> setupKeyChallenge(size_t questions, std::string_view password) {
  return std::vector<std::string_view>(questions, password);
}

RemoteResult runRemoteSSH(const RemoteRun& run) {
  initLibssh();
  RemoteResult res;
  const auto start = SteadyClock::now();
  auto [ctx, cancel] = base::Context::WithTimeout(run.ctx ? run.ctx : base::Context::Background(),
                                                  run.limit);
  struct CancelOnExit {
    base::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{cancel};
  // The time-out text when our limit ended the run, the caller's end when that did, else `e`.
  auto outcome = [&](base::Error e) {
    if (auto err = ctx->Err()) {
      if (err->Is(base::ErrorKind::kDeadlineExceeded) &&
          !(run.ctx && run.ctx->Err())) {
        res.timedOut = true;
        return base::Error(base::Say(texts::kSSHTimedOut, durationText(run.limit)),
                           base::ErrorKind::kTimeout);
      }
      return *err;
    }
    return e;
  };

  const std::string address = sshAddress(run.host, run.port);
  auto fd = dial(run.host, run.port, start + base::Timing().sshConnectTimeout, ctx);
  if (!fd) {
    res.error = outcome(fd.error());
    return res;
  }
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } fdGuard{*fd};
  // The deadline (or the caller's end) interrupts whatever libssh is blocked in by shutting
  // the socket down under it; the hook is gone before the socket is closed.
  const int sock = *fd;
  struct HookGuard {
    base::ContextPtr ctx;
    uint64_t id;
    ~HookGuard() {
      if (id) ctx->RemoveOnDone(id);
    }
  } hook{ctx, ctx->OnDone([sock] { ::shutdown(sock, SHUT_RDWR); })};

  struct SessionGuard {
    ssh_session s;
    ~SessionGuard() {
      ssh_disconnect(s);
      ssh_free(s);
    }
  } session{ssh_new()};
  ssh_session s = session.s;
  if (s == nullptr) {
    res.error = base::Error("ssh: cannot create a session");
    return res;
  }
  configureSession(s, run, sock);

  if (ssh_connect(s) != SSH_OK) {
    res.error = outcome(base::Error(fmt::format("ssh: handshake failed: {}", ssh_get_error(s))));
    return res;
  }
  // The host key, checked before anything is sent for a log-in.
  auto fp = hostKeyFingerprint(s);
  if (!fp) {
    res.error = outcome(fp.error());
    return res;
  }
  auto trust = tofuHostKeyCallback(address, *fp, run.knownHostsPath);
  if (!trust) {
    res.error = trust.error();
    return res;
  }
  if (*trust == HostKeyTrust::kRecorded) {
    res.recordedFingerprint = *fp;
    base::Logf("[relay-ssh] trusted new host {} with key {}", address, *fp);
  }
  if (auto auth = authenticate(s, run); !auth) {
    res.error = outcome(auth.error());
    return res;
  }

  OutputCollector out;
  auto ran = runCommand(s, run, out, ctx);
  res.output = std::string(base::TrimSpace(out.Text()));
  if (!ran) res.error = outcome(ran.error());
  return res;
}

}  // namespace quorvane::relayssh
