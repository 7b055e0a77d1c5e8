#include "provider/install/desktop_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "httpx/client.h"
#include "httpx/url.h"
#include "platform/dirs.h"
#include "procutil/process.h"
#include "provider/install/catalog.h"
#include "provider/install/texts.h"

namespace quorvane::provider {
namespace {

constexpr size_t kFeedCap = 256 * 1024;
constexpr const char* kInstallerUA = "Quorvane-Desktop-Installer/1.0";
constexpr const char* kDefaultInstallerName = "quorvane-desktop-setup.exe";
constexpr size_t kInstallerOutputCap = 64 * 1024;

using base::ms;

// ---- feed ----

size_t leadingIndent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

bool isBlockMarker(std::string_view v) { return v == ">-" || v == ">" || v == "|-" || v == "|"; }

std::string_view trimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

bool startsWithHttps(std::string_view s) {
  return s.size() >= 8 && base::EqualFoldASCII(s.substr(0, 8), "https://");
}

// An address as a lenient parser takes it: control characters make it unusable; the other
// characters a URL may not hold as they stand (blanks, quotes, non-ASCII, ...) are escaped.
std::optional<std::string> escapeForURL(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    const bool plain = c < 0x80 && c != ' ' && c != '"' && c != '<' && c != '>' && c != '\\' &&
                       c != '^' && c != '`' && c != '{' && c != '|' && c != '}';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<std::string> resolveAgainstFeed(std::string_view feedURL, std::string_view ref) {
  // The feed's own address comes from the catalog and must be a proper URL; the feed's
  // references are taken as leniently as the feeds' publishers write them.
  if (!httpx::ParseURL(feedURL)) return base::Fail(texts::kBadFeedURL);
  auto target = escapeForURL(ref);
  if (!target || !httpx::ParseURL(*target)) return base::Fail(texts::kBadInstallerPath);
  auto resolved = httpx::ResolveReference(feedURL, *target);
  if (!resolved) return base::Fail(texts::kBadFeedURL);  // the base is no absolute address
  return resolved;
}

// ---- download ----

struct Sha512 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = false;
  Sha512() { ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1; }
  void update(std::string_view piece) {
    if (ok) ok = EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  }
  // Standard padded base64 of the digest; "" when the digest failed.
  std::string base64() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
    return base::EncodeBase64Std(std::string_view(reinterpret_cast<const char*>(md), len));
  }
};

// The private folder of one install and the installer inside it; both go when it is dropped.
struct InstallerDir {
  std::string dir;
  std::string file;
  int fd = -1;
  ~InstallerDir() {
    if (fd >= 0) ::close(fd);
    if (!file.empty()) ::unlink(file.c_str());
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

base::Result<std::unique_ptr<InstallerDir>> makeInstallerDir() {
  std::string pattern = base::JoinPath(platform::TempDir(), "quorvane-installer-XXXXXX");
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::Failf("mkdtemp {}: {}", pattern, std::strerror(errno));
  }
  auto out = std::make_unique<InstallerDir>();
  out->dir = buf.data();  // mkdtemp makes it 0700
  return out;
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("write {}: {}", path, std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string installerFileName(std::string_view downloadURL) {
  const size_t slash = downloadURL.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? downloadURL : downloadURL.substr(slash + 1);
  if (last.size() > 4 && base::EqualFoldASCII(last.substr(last.size() - 4), ".exe")) {
    return std::string(last);
  }
  return kDefaultInstallerName;
}

base::Result<FeedRelease> parseElectronUpdaterFeed(std::string_view text,
                                                   std::string_view feedURL) {
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }
  const std::vector<std::string> lines = base::Split(normalized, '\n');

  FeedRelease out;
  std::string address;
  for (size_t i = 0; i < lines.size();) {
    const std::string_view raw = lines[i];
    const std::string_view trimmed = base::TrimSpace(raw);
    ++i;
    if (trimmed.empty() || trimmed.front() == '#') continue;
    size_t indent = leadingIndent(raw);
    std::string_view content = trimmed;
    if (base::StartsWith(trimmed, "- ")) {
      content = base::TrimSpace(trimmed.substr(2));
      indent += 2;
    }
    const size_t colon = content.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = base::ToLowerASCII(base::TrimSpace(content.substr(0, colon)));
    std::string value(base::TrimSpace(content.substr(colon + 1)));
    if (isBlockMarker(value)) {
      std::string joined;
      while (i < lines.size()) {
        const std::string_view next = lines[i];
        const std::string_view t = base::TrimSpace(next);
        if (t.empty()) {
          ++i;
          continue;
        }
        if (leadingIndent(next) <= indent) break;  // read as a line of its own
        joined += t;
        ++i;
      }
      value = std::move(joined);
    }
    value = std::string(trimQuotes(value));
    if (value.empty()) continue;
    if ((key == "url" || key == "path") && address.empty()) {
      address = value;
    } else if (key == "sha512" && out.sha512.empty()) {
      out.sha512 = value;
    } else if (key == "version" && out.version.empty()) {
      out.version = value;
    }
  }

  if (address.empty()) return base::Fail(texts::kFeedWithoutInstaller);
  if (!startsWithHttps(address)) {
    auto resolved = resolveAgainstFeed(feedURL, address);
    if (!resolved) return base::Fail(resolved.error());
    address = std::move(*resolved);
  }
  if (!startsWithHttps(address)) return base::Failf(texts::kNotHttps, address);
  out.downloadURL = std::move(address);
  return out;
}

namespace {

// The feed's release, read over HTTPS.
base::Result<FeedRelease> fetchRelease(const base::ContextPtr& ctx, const std::string& feedURL,
                                       const ProgressFunc& send) {
  httpx::ClientRequest feedReq;
  feedReq.url = feedURL;
  feedReq.headers = {{"User-Agent", kInstallerUA}};
  feedReq.timeout = ms(base::Timing().desktopInstallRequest);
  feedReq.followRedirects = true;  // to https:// only
  send(base::Say(texts::kReadingFeed, feedURL));
  auto feed = httpx::Fetch(ctx, feedReq, kFeedCap);
  if (!feed) return base::Fail(base::Wrapf(feed.error(), texts::kFeedUnreachable, feed.error()));
  if (feed->status != 200) return base::Failf(texts::kFeedStatus, feed->status);
  return parseElectronUpdaterFeed(feed->body, feedURL);
}

// The installer into inst.file, with progress; executable only once its digest matches the
// feed's.
base::Status downloadInstaller(const base::ContextPtr& ctx, const FeedRelease& release,
                               InstallerDir& inst, const ProgressFunc& send) {
  httpx::ClientRequest dlReq;
  dlReq.url = release.downloadURL;
  dlReq.headers = {{"User-Agent", kInstallerUA}};
  dlReq.timeout = ms(base::Timing().desktopInstallRequest);
  dlReq.followRedirects = true;

  Sha512 digest;
  std::optional<base::Error> own;  // an error of the handlers, returned unchanged
  bool headSeen = false;
  int64_t length = -1;
  int64_t received = 0;
  int64_t lastReported = -10;
  httpx::StreamHandlers handlers;
  handlers.onHead = [&](const httpx::ClientResponse& head) -> base::Status {
    headSeen = true;
    if (head.status != 200) {
      own = base::Error(base::Say(texts::kInstallerStatus, head.status));
      return base::Fail(*own);
    }
    length = head.contentLength;
    inst.fd = ::open(inst.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     0600);
    if (inst.fd < 0) {
      own = base::Error(fmt::format("open {}: {}", inst.file, std::strerror(errno)));
      return base::Fail(*own);
    }
    return {};
  };
  handlers.onBody = [&](std::string_view piece) -> base::Status {
    if (auto w = writeAll(inst.fd, piece, inst.file); !w) {
      own = w.error();
      return w;
    }
    digest.update(piece);
    received += static_cast<int64_t>(piece.size());
    if (length > 0) {
      const int64_t pct = received * 100 / length;
      if (pct >= lastReported + 10 || (pct == 100 && lastReported != 100)) {
        lastReported = pct;
        send(base::Say(texts::kInstallerProgress, pct,
                       fmt::format("{:.1f}", static_cast<double>(received) / 1048576.0),
                       fmt::format("{:.1f}", static_cast<double>(length) / 1048576.0)));
      }
    }
    return {};
  };
  auto streamed = httpx::Stream(ctx, dlReq, handlers);
  if (!streamed) {
    if (own) return base::Fail(*own);
    const base::Error& e = streamed.error();
    if (!headSeen) return base::Fail(base::Wrapf(e, texts::kInstallerDownloadFailed, e));
    return base::Fail(base::Wrapf(e, texts::kInstallerDownloadCut, e));
  }
  if (inst.fd < 0) return base::Fail(texts::kInstallerNoReply);  // not reached: onHead ran
  const int fd = std::exchange(inst.fd, -1);
  if (::close(fd) != 0) return base::Failf("close {}: {}", inst.file, std::strerror(errno));

  if (release.sha512.empty() || digest.base64() != release.sha512) {
    return base::Fail(texts::kSha512Mismatch);
  }
  // Only a verified installer may be run.
  if (::chmod(inst.file.c_str(), 0700) != 0) {
    return base::Failf("chmod {}: {}", inst.file, std::strerror(errno));
  }
  send(texts::kSha512Passed);
  return {};
}

// Runs the installer silently; its output goes into the error when it fails.
base::Status runInstaller(const base::ContextPtr& ctx, const InstallerDir& inst) {
  procutil::Command cmd;
  cmd.program = inst.file;
  cmd.args = {"/S"};
  cmd.ctx = ctx;
  cmd.mergeStderr = true;
  procutil::PrepareProcessTree(&cmd);
  procutil::RunResult run = procutil::Run(std::move(cmd), kInstallerOutputCap);
  if (!run.status) {
    const base::Error& e = run.status.error();
    return base::Fail(base::Wrapf(e, texts::kInstallerExited, e,
                                  base::TrimSpace(base::ValidUTF8(run.stdoutText))));
  }
  return {};
}

}  // namespace

base::Result<std::string> InstallDesktopFromFeed(const base::ContextPtr& ctx,
                                                 const std::string& feedURL,
                                                 const ProgressFunc& progress) {
  const ProgressFunc send = progress ? progress : [](const base::Text&) {};
  // Feeds and installers come over HTTPS only; the installer is code that runs here.
  if (!startsWithHttps(feedURL)) return base::Failf(texts::kNotHttps, feedURL);

  auto release = fetchRelease(ctx, feedURL, send);
  if (!release) return base::Fail(release.error());
  const std::string version = release->version.empty() ? "latest" : release->version;
  send(base::Say(texts::kFeedVersion, version));
  send("URL: " + release->downloadURL);

  auto folder = makeInstallerDir();
  if (!folder) return base::Fail(folder.error());
  InstallerDir& inst = **folder;
  inst.file = base::JoinPath(inst.dir, installerFileName(release->downloadURL));
  if (auto downloaded = downloadInstaller(ctx, *release, inst, send); !downloaded) {
    return base::Fail(downloaded.error());
  }

  send(texts::kSilentInstall);
  if (auto installed = runInstaller(ctx, inst); !installed) return base::Fail(installed.error());
  return version;
}

}  // namespace quorvane::provider
