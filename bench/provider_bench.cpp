// The agent list and the print-mode output path.
//
// ListInfo with a warm detection cache, beside the start of one short process: the list must
// start no process at all, which the fake agents' own run counters show (printed after the
// runs). Parsing a 50,000-line stream-json transcript into events, in process and through a
// child's output pipe, beside parsing the same lines as bare JSON: lines per second and the
// ratio to the bare parse.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "procutil/process.h"
#include "provider/builtin.h"
#include "provider/detect/detect.h"
#include "provider/printmode/print_mode.h"
#include "provider/registry.h"
#include "provider/printmode/stream_json.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

std::string gRoot;        // scratch folder of this run
std::string gTranscript;  // path of the 50k-line transcript
std::vector<std::string> gLines;

constexpr int kLines = 50'000;

int countLines(const std::string& path) {
  std::ifstream f(path);
  int n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

void writeFakeAgent(const std::string& name, const std::string& version) {
  const std::string path = gRoot + "/bin/" + name;
  std::ofstream(path) << "#!/bin/sh\necho run >> " << gRoot << "/" << name << ".runs\necho '"
                      << version << "'\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A transcript shaped like a long real turn: mostly text deltas, with thinking, tool uses,
// whole messages and status lines between them.
void writeTranscript() {
  const std::string sid = R"("session_id":"40f3e020-78f2-4087-8292-cf89e0c31bdd")";
  gLines.reserve(kLines);
  for (int i = 0; gLines.size() < kLines; ++i) {
    switch (i % 10) {
      case 0:
        gLines.push_back(R"({"type":"system","subtype":"status","status":"requesting",)" + sid +
                         "}");
        break;
      case 1:
        gLines.push_back(
            R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Considering the next step of the change."}},)" +
            sid + "}");
        break;
      case 8:
        gLines.push_back(
            R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls -la src"}}]},)" +
            sid + "}");
        break;
      case 9:
        gLines.push_back(
            R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"The whole message text, already streamed as deltas."}]},)" +
            sid + "}");
        break;
      default:
        gLines.push_back(
            R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a piece of the answer "}},)" +
            sid + R"(,"parent_tool_use_id":null,"uuid":"7132fa18-5895-4058-bb49-f3f703249103"})");
    }
  }
  gTranscript = gRoot + "/transcript.jsonl";
  std::ofstream f(gTranscript);
  for (const auto& l : gLines) f << l << '\n';
}

void BM_ListInfoWarmCache(benchmark::State& state) {
  auto registry = provider::NewRegistry(provider::BuiltinProviders());
  registry->ClearBinaryCache();
  registry->ListInfo();  // fills the cache: the only probes of this run
  const int before = countLines(gRoot + "/claude.runs") + countLines(gRoot + "/codebuddy.runs");
  for (auto _ : state) benchmark::DoNotOptimize(registry->ListInfo());
  const int after = countLines(gRoot + "/claude.runs") + countLines(gRoot + "/codebuddy.runs");
  state.counters["processes_started"] = after - before;
}
BENCHMARK(BM_ListInfoWarmCache)->Unit(benchmark::kMicrosecond);

// What a single probe would cost: one short process.
void BM_Reference_OneProcess(benchmark::State& state) {
  for (auto _ : state) {
    procutil::Command cmd;
    cmd.program = gRoot + "/bin/claude";
    cmd.args = {"--version"};
    benchmark::DoNotOptimize(procutil::Run(std::move(cmd)).exitCode);
  }
}
BENCHMARK(BM_Reference_OneProcess)->Unit(benchmark::kMicrosecond);

void BM_StreamJsonParseEmit(benchmark::State& state) {
  int64_t events = 0;
  provider::EventCallback emit = [&events](const provider::StreamEvent&) { ++events; };
  for (auto _ : state) {
    provider::PrintTurnState turn;
    for (const auto& l : gLines) provider::parseClaudeStreamLine(l, turn, emit);
    benchmark::DoNotOptimize(turn.answer.data());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["events_per_turn"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamJsonParseEmit)->Unit(benchmark::kMillisecond);

// The whole print-mode path: a child writes the transcript, the runner reads its lines, the
// parser turns them into events.
void BM_StreamJsonThroughChild(benchmark::State& state) {
  int64_t events = 0;
  provider::EventCallback emit = [&events](const provider::StreamEvent&) { ++events; };
  for (auto _ : state) {
    provider::PrintTurnState turn;
    auto st = provider::runStreamLines(
        base::Context::Background(), "cat", {gTranscript}, "",
        [&](std::string_view line) { provider::parseClaudeStreamLine(line, turn, emit); });
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_StreamJsonThroughChild)->Unit(benchmark::kMillisecond);

// The same lines parsed as JSON and nothing else.
void BM_Reference_BareJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : gLines) benchmark::DoNotOptimize(nlohmann::json::parse(l, nullptr, false));
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Reference_BareJsonParse)->Unit(benchmark::kMillisecond);

// Keeps each run's figures for the ratio table.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const std::string name = r.benchmark_name();
      times[name] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
        rates[name] = it->second;
      if (auto it = r.counters.find("processes_started"); it != r.counters.end())
        started = it->second;
    }
  }
  std::map<std::string, double> times, rates;
  double started = -1;
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/qv-provider-bench-XXXXXX";
  gRoot = mkdtemp(tmpl);
  fs::create_directories(gRoot + "/bin");
  fs::create_directories(gRoot + "/home");
  // Before anything reads the search path: only the fake agents and the system folders.
  setenv("PATH", (gRoot + "/bin:/usr/bin:/bin").c_str(), 1);
  setenv("HOME", (gRoot + "/home").c_str(), 1);
  writeFakeAgent("claude", "2.1.347 (Claude Code)");
  writeFakeAgent("codebuddy", "codebuddy 1.0.0");
  writeTranscript();

  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto rate = [&](const char* n) { return reporter.rates.count(n) ? reporter.rates[n] : 0.0; };
  const double bare = rate("BM_Reference_BareJsonParse");
  std::printf("\nprint-mode output, %d lines of stream-json:\n", kLines);
  for (const char* n :
       {"BM_StreamJsonParseEmit", "BM_StreamJsonThroughChild", "BM_Reference_BareJsonParse"}) {
    std::printf("  %-28s %12.0f lines/s   %5.2f x the bare JSON parse\n", n, rate(n),
                bare > 0 ? rate(n) / bare : 0.0);
  }
  const double list = reporter.times["BM_ListInfoWarmCache"];
  const double proc = reporter.times["BM_Reference_OneProcess"];
  std::printf(
      "\nagent list with a warm cache: %.1f us per ListInfo, %.0f processes started "
      "(one process start: %.1f us, %.1f x a listing)\n",
      list, reporter.started, proc, list > 0 ? proc / list : 0.0);

  if (reporter.started != 0) std::printf("  warning: a warm listing must start no process\n");

  std::error_code ec;
  fs::remove_all(gRoot, ec);
  return 0;
}
