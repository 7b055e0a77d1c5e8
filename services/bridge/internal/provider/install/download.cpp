#include "provider/install/download.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/timing.h"
#include "httpx/client.h"
#include "provider/install/texts.h"

namespace quorvane::provider {
namespace {

constexpr size_t kPiece = 64 << 10;  // one read and write of the body
constexpr double kMiB = 1024.0 * 1024.0;

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The destination file, the running digest and the progress rule of one download.
class Sink {
 public:
  Sink(std::string path, const ProgressFunc& progress) : path_(std::move(path)), progress_(progress) {
    buf_.reserve(kPiece);
  }
  ~Sink() {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Open(int64_t length) {
    length_ = length;
    md_.reset(EVP_MD_CTX_new());
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) {
      return base::Fail("SHA-256: cannot initialise");
    }
    do {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0 || ::fchmod(fd_, 0600) != 0) {
      base::Error cause = sysError("open", path_, errno);
      return base::Fail(base::Wrapf(cause, texts::kTempFileNotWritable,
                                    cause));
    }
    return base::Ok();
  }

  base::Status Add(std::string_view data) {
    while (!data.empty()) {
      size_t take = std::min(kPiece - buf_.size(), data.size());
      buf_.append(data.data(), take);
      data.remove_prefix(take);
      if (buf_.size() == kPiece) {
        if (auto st = flushPiece(); !st) return st;
      }
    }
    return base::Ok();
  }

  // Writes what is left, closes the file and gives the digest in hex.
  base::Result<std::string> Finish() {
    if (auto st = flushPiece(); !st) return base::Fail(st.error());
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return base::Fail(sysError("close", path_, errno));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md_.get(), md, &len) != 1) return base::Fail("SHA-256: cannot finish");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      hex += kHex[md[i] >> 4];
      hex += kHex[md[i] & 0xF];
    }
    return hex;
  }

  bool opened() const { return fd_ >= 0; }

 private:
  base::Status flushPiece() {
    if (buf_.empty()) return base::Ok();
    const char* p = buf_.data();
    size_t left = buf_.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        base::Error cause = sysError("write", path_, n < 0 ? errno : ENOSPC);
        ::close(fd_);
        fd_ = -1;
        return base::Fail(
            base::Wrapf(cause, texts::kDiskWriteFailed, cause));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    EVP_DigestUpdate(md_.get(), buf_.data(), buf_.size());
    received_ += static_cast<int64_t>(buf_.size());
    buf_.clear();
    report();
    return base::Ok();
  }

  // A line every 15 points from 5 % on, and at 100 %.
  void report() {
    if (!progress_ || length_ <= 0) return;
    int pct = static_cast<int>(received_ * 100 / length_);
    if (pct >= lastPct_ + 15 || pct == 100) {
      progress_(base::Say(texts::kDownloadProgress, pct,
                          fmt::format("{:.1f}", static_cast<double>(received_) / kMiB),
                          fmt::format("{:.1f}", static_cast<double>(length_) / kMiB)));
      lastPct_ = pct;
    }
  }

  std::string path_;
  const ProgressFunc& progress_;
  int fd_ = -1;
  std::unique_ptr<EVP_MD_CTX, DigestFree> md_;
  std::string buf_;
  int64_t length_ = -1;
  int64_t received_ = 0;
  int lastPct_ = -10;
};

}  // namespace

base::Result<std::string> downloadWithProgress(const base::ContextPtr& ctx, const std::string& url,
                                               const std::string& dest,
                                               const ProgressFunc& progress) {
  Sink sink(dest, progress);
  std::optional<base::Error> own;  // a failure of ours, returned as it is
  bool headSeen = false;

  httpx::ClientRequest req;
  req.url = url;
  req.timeout = base::Timing().runtimeDownloadTimeout;
  req.followRedirects = true;
  httpx::StreamHandlers handlers;
  handlers.onHead = [&](const httpx::ClientResponse& head) -> base::Status {
    headSeen = true;
    if (head.status != 200) {
      own = base::Error(base::Say(texts::kDownloadStatus, head.status));
      return base::Fail(*own);
    }
    if (auto st = sink.Open(head.contentLength); !st) {
      own = st.error();
      return st;
    }
    return base::Ok();
  };
  handlers.onBody = [&](std::string_view piece) -> base::Status {
    if (auto st = sink.Add(piece); !st) {
      own = st.error();
      return st;
    }
    return base::Ok();
  };

  auto res = httpx::Stream(ctx, req, handlers);
  if (own) return base::Fail(*own);
  if (!res) {
    // A request that could not be made, or the caller's context ending, is passed on as it is;
    // a transfer that broke off after the reply began is an interrupted download.
    if (!headSeen || (ctx && ctx->Done())) return base::Fail(res.error());
    return base::Fail(base::Wrapf(res.error(), texts::kDownloadCut,
                                  res.error()));
  }
  if (!sink.opened()) return base::Failf(texts::kDownloadStatus, res->status);
  return sink.Finish();
}

}  // namespace quorvane::provider
