#pragma once
// The model lists that come from the agents themselves: Antigravity's, from its "agy models"
// command (kept in memory and on disk, refreshed in the background), and Codex's, from Codex's
// own model cache file. Both are served from memory, so that Info stays cheap.

#include <string>
#include <string_view>
#include <vector>

#include "provider/types.h"

namespace quorvane::provider {

// Folds entries whose ids differ only by an effort suffix into one entry per base id that lists
// those efforts in canonical order ("off" left out); its default is "medium" when listed, else
// the first effort. Groups keep the order of their first appearance.
std::vector<ModelOption> groupAntigravityModels(const std::vector<ModelOption>& models);

// One {id, name} per line of "agy models" output ("<id>\t<name>", the name defaulting to the
// id); blank lines, lines beginning with "Fetching" and ids holding a space are skipped.
std::vector<ModelOption> parseAgyModelsOutput(std::string_view output);

// Antigravity's grouped model list, at once: from memory, else from the disk cache, else
// empty. When the list is empty or 15 minutes old, one background run of "agy models" brings
// it up to date for later calls. An empty executable path gives an empty list.
std::vector<ModelOption> fetchAntigravityModels(const std::string& executable);
// Starts the background run unless one is under way.
void refreshAntigravityModelsAsync(const std::string& executable);

// "<home>/.quorvane/agy_models_cache.json"; "" when the home folder is unknown.
std::string agyModelsCachePath();
// The ungrouped list of the disk cache; empty on any failure.
std::vector<ModelOption> loadAgyModelsDiskCache();
// Writes the list compactly (0600, its folder 0700); nothing for an empty list or an unknown
// home folder; errors are ignored.
void saveAgyModelsDiskCache(const std::vector<ModelOption>& models);

// Codex's models (at most 16) from <home>/.codex/models_cache.json, else models.json; hidden
// models and repeated ids are left out. A file is parsed again only when its modification time
// or size changed.
std::vector<ModelOption> fetchCodexModels();

}  // namespace quorvane::provider
