#pragma once
// The one walk over an agent's folders. Entries come in name order. Folders are entered through
// links (the agents' folders may be linked) but each folder (device, inode) at most once, so a
// loop of links lists nothing twice. Only regular files reach the visitor.

#include <functional>
#include <string>

#include "discovery/line_file.h"

namespace quorvane::discovery {

struct WalkEntry {
  std::string path;      // root joined with the relative path
  std::string relative;  // "/" between elements
  std::string name;
  FileStat stat;
  int depth = 0;  // of the folder holding it: 0 for the root's own files
};

struct WalkOptions {
  // Folders at depth d (root = 0) are read while d <= maxDepth.
  int maxDepth = 6;
  bool followLinks = true;  // links to folders entered; links to files visited
  // Asked before entering a folder below the root (its relative path, name, depth); nullptr = all.
  std::function<bool(const std::string& relative, const std::string& name, int depth)> enterDir;
  // Asked of each file name before its stat; nullptr = all.
  std::function<bool(const std::string& name)> wantFile;
};

void Walk(const std::string& root, const WalkOptions& opt,
          const std::function<void(const WalkEntry&)>& visit);

// Every "*.jsonl" file (exact case) at most `maxDepth` folders below `root`.
void walkJSONLFiles(const std::string& root, int maxDepth,
                    const std::function<void(const WalkEntry&)>& visit);

}  // namespace quorvane::discovery
