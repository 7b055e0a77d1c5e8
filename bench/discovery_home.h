#pragma once
// A synthetic home folder holding the five agents' session histories, for the discovery
// benchmark: about 10,000 session files and 1 GB, mostly Codex and Claude Code files with
// real-sized first records (long instructions, environment blocks, pasted prompts, thinking
// with signatures), twenty of them 20-50 MB; small sets of DeepSeek Harness logs (Zstandard),
// WorkBuddy transcripts and Antigravity conversations with their summary database.
//
// Everything follows from the seed: the same seed gives the same files, names, contents and
// change times, so the plan can be recomputed without reading the files back. The home is
// written once and reused while its stamp file names the same seed and generator version.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::bench {

enum class Agent { kCodex, kClaude, kAntigravity, kDsh, kWorkBuddy };

const char* AgentName(Agent a);

// One session file of the plan.
struct PlannedFile {
  Agent agent = Agent::kCodex;
  std::string path;     // relative to the home
  std::string id;       // the agent's own session id (empty for Claude's sub-agent files)
  int64_t target = 0;   // bytes the file is filled to at least (DeepSeek Harness: before
                        // compression); Codex and Claude Code files hold one whole turn or more
  int64_t mtimeNs = 0;  // change time, Unix nanoseconds
  bool big = false;
  bool listed = true;  // false for files the agent's readers are meant to pass over
};

struct DiscoveryHome {
  std::string dir;
  uint64_t seed = 0;
  std::vector<PlannedFile> files;
  bool generated = false;  // false when an existing home was reused
  double seconds = 0;      // generation time
  int64_t bytes = 0;       // bytes of the session files on disk
};

// The folders below the home that the agents' readers walk, relative to the home.
const std::vector<std::string>& DiscoveryTrees();

// Plans the home for `seed` and writes it into `dir` unless `dir` already holds it (its stamp
// names the same seed and version); a stale or partial home is removed and written anew.
// `threads` writers share the files.
base::Result<DiscoveryHome> EnsureDiscoveryHome(const std::string& dir, uint64_t seed, int threads);

}  // namespace quorvane::bench
