#pragma once
// A file server on a loopback port for the provider tests that download: python3's http.server
// in a child, plain HTTP or HTTPS with a throwaway CA made by openssl.

#include <memory>
#include <string>

#include "procutil/process.h"

namespace quorvane::provider::testing {

// A certificate authority of this test run and a server certificate it signed for 127.0.0.1.
struct TestCA {
  std::string caFile;    // PEM, for SSL_CERT_FILE
  std::string certFile;  // the server's certificate
  std::string keyFile;   // the server's key
};
// Made once per run under TestRoot()/ca.
const TestCA& ThrowawayCA();

// Serves the files under `root`: GET /a/b gives root/a/b (200 with its length, no length when the
// query holds "nolength"), 404 when there is no such file. Every request is logged before it is
// answered as one line "<path and query>\t<User-Agent>\t<Accept>".
class FileServer {
 public:
  // With `tls` the server speaks HTTPS with ThrowawayCA()'s server certificate.
  FileServer(const std::string& root, bool tls);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  bool ok() const { return port_ > 0; }
  // "http(s)://127.0.0.1:<port>" + path.
  std::string URL(const std::string& path) const;
  std::string RequestLog() const;

 private:
  std::unique_ptr<procutil::Process> proc_;
  std::string log_;
  bool tls_;
  int port_ = 0;
};

// An address on loopback where nothing listens.
std::string DeadURL(const std::string& path);

}  // namespace quorvane::provider::testing
