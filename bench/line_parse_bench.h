#pragma once
// What the protocol-client benchmarks share: wall time in seconds, and the bare reference of a
// JSON-line stream (every line parsed once, in this process, with nothing else done).

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds to parse every line once.
inline double bareParseSeconds(const std::vector<std::string>& lines) {
  const auto start = Clock::now();
  size_t sink = 0;
  for (const auto& line : lines) sink += nlohmann::json::parse(line).size();
  const double took = seconds(Clock::now() - start);
  if (sink == 0) std::printf("?\n");  // keeps the parse from being optimised away
  return took;
}

}  // namespace quorvane::bench
