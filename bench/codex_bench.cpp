// The Codex app-server client's two hot paths, each beside its physical reference in the same
// run:
//   - 200,000 "item/agentMessage/delta" lines through a pipe from a child into a client with one
//     running turn (parsed, routed to the turn's thread, folded into the answer and emitted),
//     beside a bare JSON parse of the same lines in this process. Goal: >= 1.5x.
//   - a turn on a new thread with the process running (warm) beside the same turn on a fresh
//     client (cold: spawn, initialize, thread/start). Goal: warm <= 0.2x cold; the warm turns
//     start no process (counted).
// The app-server is bench/peers/codex_flood_app_server.mjs under node.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "line_parse_bench.h"

#include "base/context.h"
#include "procutil/process.h"
#include "provider/codex/codex_app_server.h"
#include "provider/host/host.h"

namespace {

using quorvane::bench::Clock;
using quorvane::bench::seconds;
using quorvane::provider::CodexAppServerClient;
using quorvane::provider::ProviderHost;
using quorvane::provider::StreamEvent;
using quorvane::provider::TurnRequest;

constexpr int kLines = 200000;
constexpr int kColdRuns = 5;

// A launcher script, since the client starts `<bin> app-server`.
std::string launcher(const std::string& node, int lines) {
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("codex-flood-{}.sh", lines)).string();
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "#!/bin/sh\nexec '%s' '%s' %d\n", node.c_str(),
               QV_SOURCE_DIR "/bench/peers/codex_flood_app_server.mjs", lines);
  std::fclose(f);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

struct TurnTime {
  double seconds = 0;
  long events = 0;
  bool ok = false;
};

TurnTime timeTurn(CodexAppServerClient& client) {
  TurnRequest req;
  req.prompt = "go";
  req.workdir = "/tmp";
  long deltas = 0;
  const auto start = Clock::now();
  auto out = client.runTurn(quorvane::base::Context::Background(), req,
                            [&deltas](const StreamEvent& e) { deltas += e.type == "delta"; });
  return {seconds(Clock::now() - start), deltas, out.ok()};
}

// CPU seconds this process has used so far (every thread).
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double bareParse() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) {
    lines.push_back(nlohmann::json{{"method", "item/agentMessage/delta"},
                                   {"params",
                                    {{"threadId", "0000-1"},
                                     {"turnId", "turn-1"},
                                     {"itemId", "msg_0"},
                                     {"delta", fmt::format("chunk {} ", i)}}}}
                        .dump());
  }
  return quorvane::bench::bareParseSeconds(lines);
}

}  // namespace

int main() {
  auto node = quorvane::procutil::LookPath("node");
  if (!node) {
    std::printf("node not found: %s\n", node.error().Message().c_str());
    return 1;
  }

  // ---- deltas through the pipe ----
  {
    auto host = std::make_shared<ProviderHost>();
    auto client = CodexAppServerClient::Make(launcher(*node, kLines), *host);
    (void)timeTurn(*client);  // starts the process and warms both sides
    const double cpuBefore = cpuSeconds();
    TurnTime piped = timeTurn(*client);
    const double cpu = cpuSeconds() - cpuBefore;
    const double bare = bareParse();
    if (!piped.ok || piped.events != kLines) {
      std::printf("flood turn failed (%ld of %d events)\n", piped.events, kLines);
      return 1;
    }
    const double pipedRate = kLines / piped.seconds;
    const double bareRate = kLines / bare;
    std::printf("item/agentMessage/delta lines: %d\n", kLines);
    std::printf("%-40s %12.0f lines/s\n", "client (pipe, parse, route, emit)", pipedRate);
    std::printf("%-40s %12.0f lines/s\n", "bare JSON parse of the same lines", bareRate);
    // Where the writer of the lines is the limit, the client's own cost shows here.
    std::printf("%-40s %12.0f lines/s\n", "client lines per CPU second", kLines / cpu);
    std::printf("%-40s %12.2f   (goal >= 1.50)\n\n", "ratio", pipedRate / bareRate);
    client->shutdown();
    host->shutdown();
  }

  // ---- a turn on a new thread, warm and cold ----
  const std::string small = launcher(*node, 1);
  double cold = 0;
  for (int i = 0; i < kColdRuns; ++i) {
    auto host = std::make_shared<ProviderHost>();
    auto client = CodexAppServerClient::Make(small, *host);
    TurnTime t = timeTurn(*client);
    if (!t.ok) return 1;
    cold += t.seconds;
    client->shutdown();
    host->shutdown();
  }
  cold /= kColdRuns;

  auto host = std::make_shared<ProviderHost>();
  auto client = CodexAppServerClient::Make(small, *host);
  (void)timeTurn(*client);
  const int64_t startsBefore = client->processStarts();
  double warm = 0;
  for (int i = 0; i < kColdRuns; ++i) {
    TurnTime t = timeTurn(*client);  // a new thread each time, on the running process
    if (!t.ok) return 1;
    warm += t.seconds;
  }
  warm /= kColdRuns;
  const int64_t started = client->processStarts() - startsBefore;
  std::printf("a turn on a new thread (mean of %d)\n", kColdRuns);
  std::printf("%-40s %10.2f ms\n", "cold: spawn, initialize, thread/start", cold * 1e3);
  std::printf("%-40s %10.2f ms   processes started: %lld\n", "warm: thread/start on the process",
              warm * 1e3, static_cast<long long>(started));
  std::printf("%-40s %10.2f     (goal <= 0.20)\n", "ratio", warm / cold);
  client->shutdown();
  host->shutdown();
  return 0;
}
