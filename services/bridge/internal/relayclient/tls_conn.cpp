// TLS client connections for the relay tunnel: OpenSSL with memory BIOs over an httpx::Conn, so
// that the connection's deadlines and close semantics carry over unchanged. One thread may read
// while another writes: the SSL object is only touched under its lock, never while waiting on
// the network.

#include <arpa/inet.h>

#include <string>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/mutex.h"
#include "relayclient/handshake.h"

namespace quorvane::relayclient {
namespace {

using base::SteadyClock;

constexpr size_t kRecordRead = 16 * 1024 + 512;

std::string sslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

bool isIPLiteral(const std::string& host) {
  unsigned char tmp[16];
  return ::inet_pton(AF_INET, host.c_str(), tmp) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), tmp) == 1;
}

class TLSConn final : public httpx::Conn {
 public:
  TLSConn(std::unique_ptr<httpx::Conn> raw, SSL_CTX* ctx, SSL* ssl)
      : raw_(std::move(raw)),
        ctx_(ctx),
        ssl_(ssl),
        rbio_(SSL_get_rbio(ssl)),
        wbio_(SSL_get_wbio(ssl)) {}

  ~TLSConn() override {
    SSL_free(ssl_);  // frees both BIOs
    SSL_CTX_free(ctx_);
  }

  // Runs the client handshake, with every network wait bounded by the connection's deadlines.
  base::Status Handshake() {
    base::MutexLock writeLock(writeMu_);
    for (;;) {
      int r, err;
      {
        base::MutexLock lock(sslMu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (auto st = flushLocked(); !st) return st;
      if (r == 1) return base::Ok();
      if (err == SSL_ERROR_WANT_READ) {
        auto got = receive();
        if (!got) return base::Fail(got.error());
        if (*got == 0)
          return base::Fail("tls: handshake: connection closed by the relay",
                            base::ErrorKind::kClosed);
        continue;
      }
      base::MutexLock lock(sslMu_);
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return base::Failf("tls: failed to verify certificate: {}",
                           X509_verify_cert_error_string(verify));
      }
      return base::Failf("tls: handshake: {}", sslErrors());
    }
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    base::MutexLock readLock(readMu_);
    for (;;) {
      int r, err;
      bool output;
      {
        base::MutexLock lock(sslMu_);
        ERR_clear_error();
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        output = BIO_ctrl_pending(wbio_) > 0;
      }
      if (output) {
        // What the peer asked for while reading (a key update, an alert) goes out in order.
        base::MutexLock writeLock(writeMu_);
        if (auto st = flushLocked(); !st) return base::Fail(st.error());
      }
      if (r > 0) return static_cast<size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err != SSL_ERROR_WANT_READ) {
        base::MutexLock lock(sslMu_);
        return base::Failf("tls: read: {}", sslErrors());
      }
      auto got = receive();
      if (!got) return base::Fail(got.error());
      if (*got == 0) return size_t{0};
    }
  }

  base::Status Write(std::string_view data) override {
    base::MutexLock writeLock(writeMu_);
    while (!data.empty()) {
      const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
      {
        base::MutexLock lock(sslMu_);
        ERR_clear_error();
        int r = SSL_write(ssl_, data.data(), chunk);
        if (r <= 0) return base::Failf("tls: write: {}", sslErrors());
        data.remove_prefix(static_cast<size_t>(r));
      }
      if (auto st = flushLocked(); !st) return st;
    }
    return base::Ok();
  }

  void SetReadDeadline(SteadyClock::time_point d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(SteadyClock::time_point d) override { raw_->SetWriteDeadline(d); }
  void Close() override { raw_->Close(); }
  void WatchClose(std::function<void()> fn) override { raw_->WatchClose(std::move(fn)); }
  void StopWatchClose() override { raw_->StopWatchClose(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }

 private:
  // Writes out what OpenSSL produced; under writeMu_, so that records keep their order.
  base::Status flushLocked() REQUIRES(writeMu_) {
    std::string out;
    {
      base::MutexLock lock(sslMu_);
      size_t pending = BIO_ctrl_pending(wbio_);
      if (pending == 0) return base::Ok();
      out.resize(pending);
      int r = BIO_read(wbio_, out.data(), static_cast<int>(pending));
      out.resize(r > 0 ? static_cast<size_t>(r) : 0);
    }
    return raw_->Write(out);
  }

  // Reads ciphertext from the connection into OpenSSL; 0 at the end of the connection.
  base::Result<size_t> receive() {
    char buf[kRecordRead];
    auto n = raw_->Read(buf, sizeof buf);
    if (!n || *n == 0) return n;
    base::MutexLock lock(sslMu_);
    BIO_write(rbio_, buf, static_cast<int>(*n));
    return n;
  }

  const std::unique_ptr<httpx::Conn> raw_;
  SSL_CTX* const ctx_;
  SSL* const ssl_ GUARDED_BY(sslMu_);
  BIO* const rbio_ GUARDED_BY(sslMu_);
  BIO* const wbio_ GUARDED_BY(sslMu_);
  base::Mutex readMu_ ACQUIRED_BEFORE(writeMu_);  // one reader at a time
  base::Mutex writeMu_ ACQUIRED_BEFORE(sslMu_);   // orders what goes out on raw_
  base::Mutex sslMu_;
};

}  // namespace

base::Result<std::unique_ptr<httpx::Conn>> StartTLS(std::unique_ptr<httpx::Conn> raw,
                                                    const std::string& serverName,
                                                    SteadyClock::time_point deadline) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Failf("tls: {}", sslErrors());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    return base::Failf("tls: trusted roots: {}", sslErrors());
  }
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (ssl == nullptr || rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return base::Failf("tls: {}", sslErrors());
  }
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  auto conn = std::make_unique<TLSConn>(std::move(raw), ctx, ssl);

  // An IP literal is checked against the certificate's IP addresses and is not sent as SNI;
  // a name is sent as SNI and checked against the certificate's DNS names.
  if (isIPLiteral(serverName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) != 1) {
      return base::Failf("tls: cannot check for the address {}", serverName);
    }
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1 ||
        SSL_set1_host(ssl, serverName.c_str()) != 1) {
      return base::Failf("tls: cannot check for the name {}", serverName);
    }
  }

  conn->SetReadDeadline(deadline);
  conn->SetWriteDeadline(deadline);
  if (auto st = conn->Handshake(); !st) return base::Fail(st.error());
  conn->SetReadDeadline(SteadyClock::time_point::max());
  conn->SetWriteDeadline(SteadyClock::time_point::max());
  return std::unique_ptr<httpx::Conn>(std::move(conn));
}

}  // namespace quorvane::relayclient
