// Console requests per second through the whole console path (the gate's loopback, host,
// origin and token checks, the console table, a JSON reply) beside the same server's bare
// OPTIONS answer on the same path, which stops at the gate. Loopback TCP, keep-alive
// connections, 1 and 8 client threads. The figure is the ratio.

#include "request_bench.h"

namespace {

using namespace quorvane;
using bench::Bridge;

Bridge& bridge() {
  static Bridge b;
  return b;
}

// A request as the console's page sends it: loopback host and origin, same-origin, the token.
std::string consoleRequest(const char* method, const Bridge& b, bool withToken) {
  std::string token;
  if (withToken) token = fmt::format("X-Quorvane-Local-Token: {}\r\n", b.srv->LocalToken());
  return fmt::format(
      "{} /local/approvals HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://127.0.0.1:{}\r\n"
      "Sec-Fetch-Site: same-origin\r\n{}\r\n",
      method, b.port, b.port, token);
}

void BM_ConsoleApprovals(benchmark::State& state) {
  bench::RoundTrips(state, bridge().port, consoleRequest("GET", bridge(), true), 200,
                    "GET /local/approvals refused");
}

void BM_ConsoleOptions(benchmark::State& state) {
  bench::RoundTrips(state, bridge().port, consoleRequest("OPTIONS", bridge(), false), 204,
                    "OPTIONS not answered");
}

BENCHMARK(BM_ConsoleApprovals)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ConsoleOptions)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndPrintRatios(argc, argv,
                                  "console requests per second over loopback (keep-alive)",
                                  "GET /local/approvals", "BM_ConsoleApprovals", "OPTIONS",
                                  "BM_ConsoleOptions", {1, 8});
}
