#pragma once
// User-defined agents that speak the Agent Client Protocol: their records in acp-agents.json
// (validation, loading, saving), the detection of their program, and the key of their shared
// protocol client.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/detect/detect.h"

namespace quorvane::provider {

// One custom agent. JSON keys in this order: id, name, command, args (always written),
// effortConfigId and description (both omitted when empty).
struct CustomACPAgentConfig {
  std::string id;
  std::string name;
  std::string command;            // one program: a path, or a name on the search path
  std::vector<std::string> args;  // passed after the program as they stand, never split
  std::string effortConfigId;     // empty means "thought_level"
  std::string description;

  bool operator==(const CustomACPAgentConfig&) const = default;

  base::Json ToJson() const;
  // Missing keys and null read as empty; a value of another type is an error.
  static base::Result<CustomACPAgentConfig> FromJson(const base::Json& value);
};

// The normalised record (id trimmed and lower-cased, name and command trimmed, a blank name
// replaced by the id), or the first rule it breaks: the id's form, a reserved id, an empty
// command.
base::Result<CustomACPAgentConfig> ValidateCustomACPAgent(const CustomACPAgentConfig& config);

// What the loader found at the path.
enum class CustomAgentsFileState {
  kMissing,     // no file: the list is empty, the file may be written
  kOk,          // a JSON array (or null)
  kUnparsable,  // not a JSON array of records: must not be replaced
  kUnreadable,  // exists but cannot be read: must not be replaced
};

struct CustomAgentsFile {
  std::vector<CustomACPAgentConfig> records;  // the valid records, normalised, in file order
  CustomAgentsFileState state = CustomAgentsFileState::kMissing;
  size_t dropped = 0;  // records of a parsed file that failed validation

  // True when rewriting the file from `records` loses nothing but the dropped records.
  bool replaceable() const {
    return state == CustomAgentsFileState::kMissing || state == CustomAgentsFileState::kOk;
  }
};

// Reads the file; never fails and never changes it.
CustomAgentsFile ReadCustomACPAgentsFile(const std::string& path);
// The valid records only (empty for a missing, unreadable or unparsable file).
std::vector<CustomACPAgentConfig> LoadCustomACPAgentsFile(const std::string& path);

// Replaces the file with the whole list (".tmp", fsync, rename; file 0600, a missing folder made
// 0700): a JSON array indented by two spaces without a final line feed.
base::Status SaveCustomACPAgentsFile(const std::string& path,
                                     const std::vector<CustomACPAgentConfig>& records);

// The key of the agent's shared protocol client: "custom:<id>|<program>|<args as a compact JSON
// array>", so that different argument lists never share a process.
std::string customACPClientKey(std::string_view id, std::string_view program,
                               const std::vector<std::string>& args);

// The program of a custom command: what the program search finds for it; else, when the
// command names an existing file that is not a folder, the command itself with an empty
// version; else nothing.
DetectedBinary detectCustomCommand(DetectionCache& cache, const std::string& command);

// The record's description, else "自定义标准 ACP Agent (<command> <args joined by spaces>)";
// trimmed.
std::string customACPDescription(const CustomACPAgentConfig& config);

}  // namespace quorvane::provider
