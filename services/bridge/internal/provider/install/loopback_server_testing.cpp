#include "provider/install/loopback_server_testing.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "provider/agents/agent_fixture_testing.h"

namespace quorvane::provider::testing {
namespace {

constexpr const char* kServerScript = R"PY(
import http.server, os, ssl, sys, urllib.parse
root, log, tls = sys.argv[1], sys.argv[2], sys.argv[3] == "1"

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        with open(log, "a") as f:
            f.write("%s\t%s\t%s\n" % (self.path, self.headers.get("User-Agent", ""),
                                      self.headers.get("Accept", "")))
        u = urllib.parse.urlsplit(self.path)
        p = os.path.join(root, urllib.parse.unquote(u.path).lstrip("/"))
        if not os.path.isfile(p):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(p, "rb") as f:
            data = f.read()
        self.send_response(200)
        if "nolength" not in u.query:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass

srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[4], sys.argv[5])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

bool runOpenssl(const std::vector<std::string>& args) {
  procutil::Command cmd;
  cmd.program = "openssl";
  cmd.args = args;
  procutil::RunResult r = procutil::Run(std::move(cmd));
  return r.status.has_value();
}

std::string write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  return path;
}

}  // namespace

const TestCA& ThrowawayCA() {
  static std::once_flag once;
  static TestCA ca;
  std::call_once(once, [] {
    const std::string dir = TestRoot() + "/ca";
    std::filesystem::create_directories(dir);
    const std::string ext =
        write(dir + "/server.ext",
              "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> caArgs = {"req", "-x509"};
    caArgs.insert(caArgs.end(), ec.begin(), ec.end());
    caArgs.insert(caArgs.end(),
                  {"-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj",
                   "/CN=Quorvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    std::vector<std::string> csrArgs = {"req"};
    csrArgs.insert(csrArgs.end(), ec.begin(), ec.end());
    csrArgs.insert(csrArgs.end(), {"-keyout", dir + "/server.key", "-out", dir + "/server.csr",
                                   "-subj", "/CN=127.0.0.1"});
    if (runOpenssl(caArgs) && runOpenssl(csrArgs) &&
        runOpenssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey",
                    dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2",
                    "-extfile", ext})) {
      ca = TestCA{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
    }
  });
  return ca;
}

FileServer::FileServer(const std::string& root, bool tls) : tls_(tls) {
  static int counter = 0;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
  const std::string script = write(TestRoot() + "/fileserver.py", kServerScript);
  log_ = TestRoot() + "/fileserver-" + tag + ".log";
  procutil::Command cmd;
  cmd.program = "python3";
  cmd.args = {script, root, log_, tls ? "1" : "0"};
  if (tls) {
    const TestCA& ca = ThrowawayCA();
    if (ca.certFile.empty()) return;
    cmd.args.push_back(ca.certFile);
    cmd.args.push_back(ca.keyFile);
  }
  cmd.stdoutMode = procutil::Output::kPipe;
  auto started = procutil::Process::Start(std::move(cmd));
  if (!started) return;
  proc_ = std::move(*started);
  auto line = proc_->Stdout()->ReadLine();
  if (line && *line) port_ = std::atoi((*line)->c_str());
}

FileServer::~FileServer() {
  if (proc_) {
    (void)proc_->KillTree();
    (void)proc_->Wait();
  }
}

std::string FileServer::URL(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FileServer::RequestLog() const { return Slurp(log_); }

std::string DeadURL(const std::string& path) {
  // A port bound and never listened on: a connection to it is refused. The socket stays open for
  // the rest of the test program, so that no test running beside it can take the port meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0 && port == 9) ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace quorvane::provider::testing
