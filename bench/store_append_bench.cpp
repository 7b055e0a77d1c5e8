// One message appended to a session store that already holds 10 MB or 50 MB of sessions, beside
// writing the same number of bytes to a file the same way (temporary file, fsync, rename): the
// ratio is what the store costs beyond the write it cannot avoid.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "store/session_store.h"

namespace {

namespace fs = std::filesystem;
using quorvane::store::SessionStore;

std::string benchDir() {
  static const std::string dir = [] {
    std::string d =
        (fs::temp_directory_path() / ("qv_store_bench_" + std::to_string(::getpid()))).string();
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// A sessions.json of about `mb` megabytes: sessions of 100 messages of about 1 KiB each.
std::string makeStoreFile(int mb) {
  const std::string path = benchDir() + "/sessions_" + std::to_string(mb) + ".json";
  if (fs::exists(path)) return path;
  const std::string content(1000, 'x');
  quorvane::base::Json all = quorvane::base::Json::array();
  size_t bytes = 0;
  for (int s = 0; bytes < static_cast<size_t>(mb) * 1'000'000; ++s) {
    quorvane::base::Json msgs = quorvane::base::Json::array();
    for (int m = 0; m < 100; ++m) {
      msgs.push_back({{"id", "m_" + std::to_string(m)},
                      {"role", m % 2 ? "assistant" : "user"},
                      {"content", content},
                      {"createdAt", "2026-01-02T03:04:05.123456789+08:00"}});
    }
    all.push_back({{"id", "s_" + std::to_string(s)},
                   {"providerId", "codex"},
                   {"title", "bench"},
                   {"workdir", "/work/app"},
                   {"createdAt", "2026-01-02T03:04:05Z"},
                   {"updatedAt", "2026-01-02T03:04:05Z"},
                   {"messages", std::move(msgs)}});
    bytes += 100 * 1100;
  }
  (void)quorvane::base::WriteFileInPlace(path, quorvane::base::EncodeJsonIndented(all));
  return path;
}

std::map<std::string, double> gTimes;  // benchmark name -> seconds per operation

void BM_StoreAppend(benchmark::State& state) {
  const std::string path = makeStoreFile(static_cast<int>(state.range(0)));
  auto store = *SessionStore::NewSessionStore(path);
  const std::string id = store->List().front().ID;
  for (auto _ : state) {
    if (!store->AppendMessage(id, "user", "one more line", ""))
      state.SkipWithError("append failed");
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

void BM_PlainFileWrite(benchmark::State& state) {
  const std::string path = makeStoreFile(static_cast<int>(state.range(0)));
  const std::string data = *quorvane::base::ReadFile(path);
  const std::string out = benchDir() + "/plain_" + std::to_string(state.range(0));
  for (auto _ : state) {
    if (!quorvane::base::WriteFileAtomic(out, data)) state.SkipWithError("write failed");
  }
  state.counters["file_MB"] = static_cast<double>(data.size()) / 1e6;
}

BENCHMARK(BM_StoreAppend)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(BM_PlainFileWrite)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) gTimes[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nappend one message / write the same bytes to a file (1.00 = only the write)\n");
  std::printf("%8s %12s %12s %8s\n", "store", "append ms", "write ms", "ratio");
  for (int mb : {10, 50}) {
    auto find = [&](const std::string& prefix) {
      for (const auto& [name, t] : gTimes) {
        if (name.rfind(prefix + "/" + std::to_string(mb) + "/", 0) == 0) return t;
      }
      return 0.0;
    };
    const double a = find("BM_StoreAppend"), w = find("BM_PlainFileWrite");
    if (a == 0 || w == 0) continue;
    std::printf("%6d MB %12.2f %12.2f %8.2f\n", mb, a, w, a / w);
  }
  fs::remove_all(benchDir());
  benchmark::Shutdown();
  return 0;
}
