// The Agent Client Protocol client's two hot paths, each beside its physical reference in the
// same run:
//   - 200,000 "session/update" answer chunks through a pipe from a child into a client with one
//     subscribed turn (parsed, routed to the turn and emitted as events), beside a bare JSON
//     parse of the same lines in this process. Goal: >= 1.5x.
//   - a session's first turn on a warm agent process beside the first turn of a cold start
//     (spawn, initialize, session/new). Goal: warm <= 0.2x cold; the warm turn starts no
//     process (counted).
// The agent is bench/peers/acp_flood_agent.mjs under node.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "line_parse_bench.h"

#include "base/context.h"
#include "procutil/process.h"
#include "provider/agents/acp_agents.h"
#include "provider/acp/acp_client.h"
#include "provider/agents/custom_agents.h"
#include "provider/registry.h"

namespace {

using quorvane::bench::Clock;
using quorvane::bench::seconds;
using quorvane::provider::CustomACPAgentConfig;
using quorvane::provider::StreamEvent;
using quorvane::provider::TurnRequest;

constexpr int kLines = 200000;
constexpr int kColdRuns = 5;

std::shared_ptr<quorvane::provider::CustomACPProvider> floodAgent(const std::string& node,
                                                                  int lines) {
  CustomACPAgentConfig cfg;
  cfg.id = fmt::format("flood-{}", lines);
  cfg.name = cfg.id;
  cfg.command = node;
  cfg.args = {QV_SOURCE_DIR "/bench/peers/acp_flood_agent.mjs", std::to_string(lines)};
  if (lines > 1) cfg.args.push_back("s1");
  return quorvane::provider::NewCustomACPProvider(cfg);
}

struct TurnTime {
  double seconds = 0;
  long events = 0;
  bool ok = false;
};

TurnTime timeTurn(quorvane::provider::AgentProvider& agent) {
  TurnRequest req;
  req.prompt = "go";
  long deltas = 0;
  const auto start = Clock::now();
  auto out = agent.RunTurn(quorvane::base::Context::Background(), req,
                           [&deltas](const StreamEvent& e) { deltas += e.type == "delta"; });
  return {seconds(Clock::now() - start), deltas, out.ok()};
}

// The bare reference: the same lines, parsed one by one.
double bareParse() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) {
    lines.push_back(nlohmann::json{
        {"jsonrpc", "2.0"},
        {"method", "session/update"},
        {"params",
         {{"sessionId", "s1"},
          {"update",
           {{"sessionUpdate", "agent_message_chunk"},
            {"content", {{"type", "text"}, {"text", fmt::format("chunk {} ", i)}}}}}}}}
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

  // ---- updates through the pipe ----
  auto flood = floodAgent(*node, kLines);
  auto reg = quorvane::provider::NewRegistry({flood});
  (void)timeTurn(*flood);  // starts the process and warms both sides
  TurnTime piped = timeTurn(*flood);
  const double bare = bareParse();
  if (!piped.ok || piped.events != kLines) {
    std::printf("flood turn failed (%ld of %d events)\n", piped.events, kLines);
    return 1;
  }
  const double pipedRate = kLines / piped.seconds;
  const double bareRate = kLines / bare;
  std::printf("session/update lines: %d\n", kLines);
  std::printf("%-40s %12.0f lines/s\n", "client (pipe, parse, route, emit)", pipedRate);
  std::printf("%-40s %12.0f lines/s\n", "bare JSON parse of the same lines", bareRate);
  std::printf("%-40s %12.2f   (goal >= 1.50)\n\n", "ratio", pipedRate / bareRate);

  // ---- a session's first turn, warm and cold ----
  double cold = 0;
  for (int i = 0; i < kColdRuns; ++i) {
    auto agent = floodAgent(*node, 1);
    auto r = quorvane::provider::NewRegistry({agent});
    TurnTime t = timeTurn(*agent);
    if (!t.ok) return 1;
    cold += t.seconds;
  }
  cold /= kColdRuns;

  auto warmAgent = floodAgent(*node, 1);
  auto warmReg = quorvane::provider::NewRegistry({warmAgent});
  (void)timeTurn(*warmAgent);
  auto client = warmAgent->SharedClient();
  const int64_t startsBefore = (*client)->processStarts();
  double warm = 0;
  for (int i = 0; i < kColdRuns; ++i) {
    TurnTime t = timeTurn(*warmAgent);  // a new session each time, on the running process
    if (!t.ok) return 1;
    warm += t.seconds;
  }
  warm /= kColdRuns;
  const int64_t started = (*client)->processStarts() - startsBefore;
  std::printf("a session's first turn (mean of %d)\n", kColdRuns);
  std::printf("%-40s %10.2f ms\n", "cold: spawn, initialize, session/new", cold * 1e3);
  std::printf("%-40s %10.2f ms   processes started: %lld\n", "warm: session/new on the process",
              warm * 1e3, static_cast<long long>(started));
  std::printf("%-40s %10.2f     (goal <= 0.20)\n", "ratio", warm / cold);
  return 0;
}
