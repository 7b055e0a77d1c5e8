// The bench protocol of bench/yamuxbench served by this program's multiplexer (accepting side),
// so that the Go driver can compare it with hashicorp/yamux at both ends.
//
//   yamux_bench_peer [host:port]   prints "LISTEN host:port" and serves until killed

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "httpx/conn.h"
#include "yamux/session.h"

namespace {

using quorvane::httpx::Conn;
using quorvane::yamux::Session;
using quorvane::yamux::Stream;

bool readFull(Conn& c, char* p, size_t n) {
  while (n > 0) {
    auto r = c.Read(p, n);
    if (!r || *r == 0) return false;
    p += *r;
    n -= *r;
  }
  return true;
}

uint64_t be(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

void serveStream(std::unique_ptr<Stream> s) {
  char cmd;
  if (!readFull(*s, &cmd, 1)) return;
  if (cmd == 'D') {
    unsigned char nb[8];
    if (!readFull(*s, reinterpret_cast<char*>(nb), 8)) return;
    uint64_t n = be(nb, 8);
    std::string buf(64 * 1024, '\0');
    while (n > 0) {
      size_t k = n < buf.size() ? n : buf.size();
      if (!s->Write(std::string_view(buf.data(), k))) return;
      n -= k;
    }
  } else if (cmd == 'R') {
    std::string buf;
    for (;;) {
      unsigned char lb[4];
      if (!readFull(*s, reinterpret_cast<char*>(lb), 4)) return;
      size_t l = be(lb, 4);
      buf.resize(4 + l);
      std::memcpy(buf.data(), lb, 4);
      if (!readFull(*s, buf.data() + 4, l)) return;
      if (!s->Write(buf)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  auto colon = addr.rfind(':');
  auto l = quorvane::httpx::ListenTCP(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("LISTEN %s\n", (*l)->Addr().c_str());
  std::fflush(stdout);
  for (;;) {
    auto c = (*l)->Accept();
    if (!c) continue;
    std::thread([conn = std::move(*c)]() mutable {
      auto session = Session::Start(std::move(conn), Session::Role::kServer);
      if (!session) return;
      for (;;) {
        auto s = (*session)->Accept();
        if (!s) return;
        std::thread(serveStream, std::move(*s)).detach();
      }
    }).detach();
  }
}
