// 100k answer pieces through one run with 0, 4 and 32 readers, some of them stalled (never
// reading): publish rate and the time from publish to a reader. A stalled reader must cost the
// publisher nothing, so each stalled configuration is printed beside its twin without them.
// The paced rows publish 20k pieces at 20k a second, an agent's pace at its fastest: live
// readers should then receive all of them. The last lines set the figures the fan-out is held to
// beside their references from the same run, and the heap a run holds for readers that never
// read a long turn.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/runs/run.h"

namespace {

using quorvane::provider::StreamEvent;
using quorvane::server::DetachedRun;
using SteadyClock = std::chrono::steady_clock;

constexpr int kEvents = 100'000;
constexpr int kPacedEvents = 20'000;
constexpr int kPacedPerSec = 20'000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

struct Figures {
  double eventsPerSec = 0;
  double p50us = 0, p99us = 0;
  double receivedShare = 0;  // of the events offered to live readers
};
std::mutex gFiguresMu;  // guards gFigures
std::map<std::string, Figures> gFigures;

std::string keyOf(int live, int stalled, int paced) {
  return std::to_string(live) + "/" + std::to_string(stalled) + (paced ? "/paced" : "");
}

// range(0): live readers, range(1): stalled readers, range(2): publishes per second (0: as
// fast as the run takes them).
void BM_RunFanout(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  const int stalled = static_cast<int>(state.range(1));
  const int paced = static_cast<int>(state.range(2));
  const int events = paced ? kPacedEvents : kEvents;
  std::vector<int64_t> latencies;
  double publishSeconds = 0;
  int64_t received = 0, offered = 0;
  for (auto _ : state) {
    auto run = std::make_shared<DetachedRun>("s_bench", "", "prompt", nullptr);
    std::vector<DetachedRun::Subscription> stalledSubs;
    for (int i = 0; i < stalled; ++i) stalledSubs.push_back(run->subscribe());
    std::vector<std::vector<int64_t>> perReader(live);
    std::vector<std::thread> readers;
    std::atomic<int> ready{0};
    for (int i = 0; i < live; ++i) {
      readers.emplace_back([&, i] {
        auto sub = run->subscribe();
        ++ready;
        auto& out = perReader[i];
        out.reserve(events);
        // As the run's streams read: every wake-up takes all that is queued.
        std::deque<StreamEvent> batch;
        while (sub.reader->ReceiveAll(batch, std::chrono::seconds(30)) ==
               quorvane::base::RecvStatus::kOk) {
          for (const StreamEvent& ev : batch) {
            if (ev.type == "delta") out.push_back(nowNs() - std::stoll(ev.text));
          }
        }
      });
    }
    while (ready.load() < live) std::this_thread::yield();

    const auto start = SteadyClock::now();
    StreamEvent ev{"delta", "", "", ""};
    for (int i = 0; i < events; ++i) {
      if (paced) {
        const auto due = start + std::chrono::nanoseconds(int64_t{1'000'000'000} * i / paced);
        if (SteadyClock::now() < due) std::this_thread::sleep_until(due);
      }
      ev.text = std::to_string(nowNs());
      run->publish(ev);
    }
    publishSeconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
    run->finish({"done", "", "", ""});
    for (auto& t : readers) t.join();
    for (auto& r : perReader) {
      received += static_cast<int64_t>(r.size());
      latencies.insert(latencies.end(), r.begin(), r.end());
    }
    offered += static_cast<int64_t>(events) * live;
  }
  Figures f;
  f.eventsPerSec =
      static_cast<double>(events) * static_cast<double>(state.iterations()) / publishSeconds;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    f.p50us = latencies[latencies.size() / 2] / 1e3;
    f.p99us = latencies[latencies.size() * 99 / 100] / 1e3;
  }
  f.receivedShare = offered ? static_cast<double>(received) / static_cast<double>(offered) : 0;
  state.counters["publish_per_s"] = f.eventsPerSec;
  state.counters["p99_us"] = f.p99us;
  state.counters["received"] = f.receivedShare;
  std::lock_guard lock(gFiguresMu);
  gFigures[keyOf(live, stalled, paced)] = f;
}

BENCHMARK(BM_RunFanout)
    ->ArgNames({"live", "stalled", "paced"})
    ->Args({0, 0, 0})
    ->Args({0, 4, 0})
    ->Args({4, 0, 0})
    ->Args({4, 4, 0})
    ->Args({32, 0, 0})
    ->Args({28, 4, 0})
    ->Args({4, 0, kPacedPerSec})
    ->Args({32, 0, kPacedPerSec})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The heap a run holds after a 12,000-piece turn of 1 KiB pieces that 1 and 32 readers never
// read: what one more such reader costs beside the answer's size.
void heldByStalledReaders() {
  constexpr int kPieces = 12'000;
  const std::string piece(1024, 'x');
  double held[2] = {0, 0};
  const int counts[2] = {1, 32};
  for (int k = 0; k < 2; ++k) {
    // In use from the heap and in chunks of their own (the backlog's merged answer).
    auto inUse = [] {
      const struct mallinfo2 m = mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    const size_t before = inUse();
    {
      auto run = std::make_shared<DetachedRun>("s_bench", "", "prompt", nullptr);
      std::vector<DetachedRun::Subscription> subs;
      for (int i = 0; i < counts[k]; ++i) subs.push_back(run->subscribe());
      for (int i = 0; i < kPieces; ++i) run->publish({"delta", piece, "", ""});
      held[k] = static_cast<double>(inUse() - before);
      run->finish({"done", "", "", ""});
    }
  }
  const double answer = static_cast<double>(kPieces) * 1024;
  std::printf("\nheap held by a run after %d pieces of 1 KiB (%.1f MiB) that its readers never read\n",
              kPieces, answer / (1 << 20));
  std::printf("  1 reader %.1f MiB, 32 readers %.1f MiB: %.1f KiB per further reader (%.4f of the answer)\n",
              held[0] / (1 << 20), held[1] / (1 << 20), (held[1] - held[0]) / 31 / 1024,
              (held[1] - held[0]) / 31 / answer);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\n%d deltas through one run, %d at %d/s in the paced rows (publish rate; "
      "publish-to-reader time of the events live readers received)\n",
      kEvents, kPacedEvents, kPacedPerSec);
  std::printf("%6s %8s %6s %14s %10s %10s %10s %14s\n", "live", "stalled", "paced", "publish/s",
              "p50 us", "p99 us", "received", "vs no stalled");
  const struct {
    int live, stalled, paced;
  } rows[] = {{0, 0, 0},  {0, 4, 0},  {4, 0, 0},           {4, 4, 0},
              {32, 0, 0}, {28, 4, 0}, {4, 0, kPacedPerSec}, {32, 0, kPacedPerSec}};
  for (const auto& row : rows) {
    auto it = gFigures.find(keyOf(row.live, row.stalled, row.paced));
    if (it == gFigures.end()) continue;
    const int live = row.live;
    const int stalled = row.stalled;
    // The twin: the same number of readers all live (or the same live readers without stalled).
    std::string twin =
        stalled == 0 ? "" : (live == 28 ? "32/0" : std::to_string(live) + "/0");
    double ratio = 0;
    if (auto t = gFigures.find(twin);
        !twin.empty() && t != gFigures.end() && t->second.eventsPerSec > 0) {
      ratio = it->second.eventsPerSec / t->second.eventsPerSec;
    }
    const Figures& f = it->second;
    const char* pace = row.paced ? "yes" : "no";
    if (ratio > 0) {
      std::printf("%6d %8d %6s %14.0f %10.1f %10.1f %9.1f%% %13.2fx\n", live, stalled, pace,
                  f.eventsPerSec, f.p50us, f.p99us, f.receivedShare * 100, ratio);
    } else {
      std::printf("%6d %8d %6s %14.0f %10.1f %10.1f %9.1f%% %14s\n", live, stalled, pace,
                  f.eventsPerSec, f.p50us, f.p99us, f.receivedShare * 100, "-");
    }
  }
  // The figures the fan-out is held to, each beside its reference from this run: the publish
  // rate without readers, and for the paced rows the pace asked for. Informational: a figure
  // below its goal is printed as such, the benchmark does not fail.
  auto figure = [](const char* key) -> const Figures* {
    auto it = gFigures.find(key);
    return it == gFigures.end() ? nullptr : &it->second;
  };
  const Figures* none = figure("0/0");
  std::printf("\n%-36s %12s %22s %10s %6s\n", "figure", "measured", "reference", "goal", "");
  const struct {
    const char* key;
    const char* what;
    double goal;
  } rates[] = {{"4/0", "publish/s with 4 live readers", 1e6},
               {"32/0", "publish/s with 32 live readers", 1e5}};
  for (const auto& r : rates) {
    const Figures* f = figure(r.key);
    if (f == nullptr) continue;
    char ref[32] = "-";
    if (none != nullptr && none->eventsPerSec > 0) {
      std::snprintf(ref, sizeof ref, "%.0f (%.2fx)", none->eventsPerSec,
                    f->eventsPerSec / none->eventsPerSec);
    }
    std::printf("%-36s %12.0f %22s %10.0f %6s\n", r.what, f->eventsPerSec, ref, r.goal,
                f->eventsPerSec >= r.goal ? "met" : "below");
  }
  const struct {
    int live;
    const char* what;
  } paced[] = {{4, "received at 20k/s, 4 live readers"},
               {32, "received at 20k/s, 32 live readers"}};
  for (const auto& r : paced) {
    const Figures* f = figure(keyOf(r.live, 0, kPacedPerSec).c_str());
    if (f == nullptr) continue;
    char ref[32];
    std::snprintf(ref, sizeof ref, "%.0f/s of %d/s", f->eventsPerSec, kPacedPerSec);
    std::printf("%-36s %11.1f%% %22s %9.0f%% %6s\n", r.what, f->receivedShare * 100, ref, 99.0,
                f->receivedShare >= 0.99 ? "met" : "below");
  }
  heldByStalledReaders();
  benchmark::Shutdown();
  return 0;
}
