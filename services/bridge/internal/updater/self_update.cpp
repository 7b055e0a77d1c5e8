#include "updater/self_update.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/files.h"
#include "base/mutex.h"
#include "base/sources.h"
#include "base/strings.h"
#include "base/timing.h"
#include "httpx/client.h"
#include "procutil/process.h"
#include "updater/release_check.h"
#include "updater/texts.h"

extern char** environ;

namespace quorvane::updater {
namespace {

constexpr size_t kMinDownload = 1 << 20;
constexpr const char* kRestartMark = "QUORVANE_RESTARTING";
constexpr const base::TextDef& kLocalMirrorPeer = texts::kLocalProxyIP;

// Recorded once by CaptureExecutable, read afterwards.
base::Mutex captureMu;
std::string capturedPath GUARDED_BY(captureMu);
std::vector<std::string> capturedArgs GUARDED_BY(captureMu);  // argv[0] included
// The start's "QUORVANE_RELAY_SECRET=..." entry, which the bridge takes out of its environment
// so that no child sees it; the restarted image is no child and needs it again.
std::string capturedSecretEntry GUARDED_BY(captureMu);

base::Error sysError(const std::string& what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

std::string procSelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// This process's command line as the kernel holds it.
std::vector<std::string> procSelfCmdline() {
  auto text = base::ReadFile("/proc/self/cmdline");
  std::vector<std::string> out;
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string machineArch() {
  struct utsname u {};
  if (::uname(&u) == 0) {
    std::string m = u.machine;
    if (m == "aarch64" || m == "arm64") return "arm64";
  }
  return "amd64";
}

std::string hexDigest(EVP_MD_CTX* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 0xf];
  }
  return hex;
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Copies `from` to `to` (replacing it) with `from`'s permission bits, synced.
base::Status copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(sysError("open " + from, errno));
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                   st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::Fail(sysError("create " + to, err));
  }
  base::Status result;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = base::Fail(sysError("read " + from, errno));
      break;
    }
    if (n == 0) break;
    if (auto st2 = writeAll(out, std::string_view(buf, static_cast<size_t>(n))); !st2) {
      result = st2;
      break;
    }
  }
  if (result && ::fsync(out) != 0) result = base::Fail(sysError("fsync " + to, errno));
  ::close(out);
  ::close(in);
  if (!result) ::unlink(to.c_str());
  return result;
}

void syncDir(const std::string& file) {
  std::string dir = file.substr(0, file.rfind('/') == std::string::npos ? 0 : file.rfind('/'));
  if (dir.empty()) dir = "/";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// The download into `newPath` while hashing it: the lower-case hex digest, or an error (the
// file then removed).
base::Result<std::string> download(const base::ContextPtr& ctx, const std::string& url,
                                   const std::string& newPath, bool publicPeersOnly) {
  httpx::ClientRequest req;
  req.url = url;
  req.publicPeersOnly = publicPeersOnly;
  req.timeout = base::Timing().selfUpdateDownload;
  req.followRedirects = true;  // release downloads move to a storage host; https only

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256 unavailable");
  }
  int fd = -1;
  size_t written = 0;
  httpx::StreamHandlers handlers;
  handlers.onHead = [&](const httpx::ClientResponse& head) -> base::Status {
    if (head.status != 200) return base::Failf(texts::kAssetDownloadStatus, head.status, url);
    fd = ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0) return base::Fail(sysError("create " + newPath, errno));
    if (::fchmod(fd, 0755) != 0) return base::Fail(sysError("chmod " + newPath, errno));
    return {};
  };
  handlers.onBody = [&](std::string_view piece) -> base::Status {
    if (fd < 0) return base::Fail("download body before its header");
    if (auto st = writeAll(fd, piece); !st) return st;
    EVP_DigestUpdate(md.get(), piece.data(), piece.size());
    written += piece.size();
    return {};
  };
  auto res = httpx::Stream(ctx, req, handlers);
  base::Status result;
  if (!res) {
    result = base::Fail(res.error());
  } else if (written < kMinDownload) {
    result = base::Failf(texts::kDownloadTooSmall, written);
  } else if (::fsync(fd) != 0) {
    result = base::Fail(sysError("fsync " + newPath, errno));
  }
  if (fd >= 0 && ::close(fd) != 0 && result) result = base::Fail(sysError("close " + newPath, errno));
  if (!result) {
    if (fd >= 0) ::unlink(newPath.c_str());
    return base::Fail(result.error());
  }
  return hexDigest(md.get());
}

}  // namespace

void CaptureExecutable(int argc, char** argv) {
  std::string path = procSelfExe();
  base::MutexLock lock(captureMu);
  capturedPath = std::move(path);
  capturedArgs.assign(argv, argv + (argc > 0 ? argc : 0));
  const char* secret = std::getenv("QUORVANE_RELAY_SECRET");
  capturedSecretEntry = secret != nullptr ? std::string("QUORVANE_RELAY_SECRET=") + secret : "";
}

base::Result<std::string> ExecutablePath() {
  {
    base::MutexLock lock(captureMu);
    if (!capturedPath.empty()) return capturedPath;
  }
  std::string path = procSelfExe();
  if (path.empty()) return base::Fail(sysError("readlink /proc/self/exe", errno));
  return path;
}

std::string AssetName(const std::string& component) {
  return component + "-linux-" + machineArch();
}

std::string OwnComponent() {
  auto path = ExecutablePath();
  if (path && base::BaseName(*path).starts_with("quorvane-desktop")) return "Quorvane";
  return "quorvane-bridge";
}

base::Result<std::string> SelfUpdate(const base::ContextPtr& ctx, const std::string& component,
                                     const std::string& current, const std::string& prefix) {
  auto validated = validateGhProxy(prefix);
  if (!validated) return base::Fail(validated.error());
  auto exe = ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return selfUpdateFile(ctx, *exe, component, current, *validated, MirrorPeers::kPublicOnly);
}

base::Result<std::string> selfUpdateFile(const base::ContextPtr& ctx, const std::string& exePath,
                                         const std::string& component, const std::string& current,
                                         const std::string& prefix, MirrorPeers mirrorPeers) {
  // The release and its hashes straight from the release host: never through the mirror.
  auto info = CheckLatest(ctx, current, "");
  if (!info) return base::Fail(info.error());

  const std::string asset = AssetName(component);
  std::string expected;
  if (auto it = info->assetHashes.find(asset); it != info->assetHashes.end()) {
    expected = base::ToLowerASCII(base::TrimSpace(it->second));
  }
  if (!isValidSHA256Hex(expected)) {
    return base::Failf(texts::kNoAssetHash, asset);
  }

  const base::SourcesTable& sources = base::Sources();
  const std::string url = prefix + sources.githubWeb + "/" + sources.releaseRepo +
                          "/releases/download/" + info->latest + "/" + asset;
  const std::string newPath = exePath + ".new";
  const std::string oldPath = exePath + ".old";
  auto digest = download(ctx, url, newPath,
                         !prefix.empty() && mirrorPeers == MirrorPeers::kPublicOnly);
  if (!digest && digest.error().Is(base::ErrorKind::kInvalid) && !prefix.empty()) {
    return base::Fail(base::Error(kLocalMirrorPeer, digest.error()));
  }
  if (!digest) return base::Fail(digest.error());
  if (*digest != expected) {
    ::unlink(newPath.c_str());
    return base::Fail(texts::kHashMismatch);
  }

  // E stays in place until the rename: E.old is a second name of it (or a copy).
  ::unlink(oldPath.c_str());
  if (::link(exePath.c_str(), oldPath.c_str()) != 0) {
    if (auto st = copyFile(exePath, oldPath); !st) {
      ::unlink(newPath.c_str());
      return base::Fail(st.error());
    }
  }
  if (::rename(newPath.c_str(), exePath.c_str()) != 0) {
    int err = errno;
    ::unlink(newPath.c_str());
    return base::Fail(sysError("rename " + newPath, err));
  }
  syncDir(exePath);
  return info->bridgeLatest;
}

std::vector<std::string> restartEnvironment(char** env) {
  std::vector<std::string> out;
  const std::string mark = std::string(kRestartMark) + "=";
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(mark)) continue;
    out.emplace_back(*e);
  }
  out.push_back(mark + "1");
  return out;
}

base::Status probeExecutable(const std::string& exePath) {
  procutil::Command cmd;
  cmd.program = exePath;
  cmd.args = {"-help"};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                   base::Timing().restartProbeTimeout);
  cmd.ctx = ctx;
  procutil::PrepareProcessTree(&cmd);
  procutil::RunResult run = procutil::Run(std::move(cmd), 64 << 10);
  cancel();
  if (run.status) return base::Ok();
  std::string said(base::TrimSpace(run.stderrText));
  if (said.size() > 200) said = said.substr(0, 200) + "...";
  return base::Failf("{} does not run: {}{}", exePath, run.status.error().Message(),
                     said.empty() || run.exitCode == 0 ? "" : " (" + said + ")");
}

base::Status ProbeReplacement() {
  auto exe = ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return probeExecutable(*exe);
}

base::Status restorePreviousFile(const std::string& exePath) {
  const std::string oldPath = exePath + ".old";
  if (::rename(oldPath.c_str(), exePath.c_str()) != 0) {
    return base::Fail(sysError("rename " + oldPath, errno));
  }
  syncDir(exePath);
  return base::Ok();
}

base::Status RestorePrevious() {
  auto exe = ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return restorePreviousFile(*exe);
}

base::Status SpawnReplacement() {
  auto exe = ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  std::vector<std::string> args;
  std::string secretEntry;
  {
    base::MutexLock lock(captureMu);
    args = capturedArgs;
    secretEntry = capturedSecretEntry;
  }
  if (args.empty()) args = procSelfCmdline();  // a program that never called CaptureExecutable
  if (args.empty()) args.push_back(*exe);
  std::vector<std::string> env = restartEnvironment(environ);
  if (!secretEntry.empty() && std::getenv("QUORVANE_RELAY_SECRET") == nullptr) {
    env.push_back(std::move(secretEntry));
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Every descriptor past the standard three goes with the exec: the listener, the lock file,
  // agents' pipes, even one that a library opened without the flag.
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(exe->c_str(), argv.data(), envp.data());
  return base::Fail(sysError("execve " + *exe, errno));
}

}  // namespace quorvane::updater
