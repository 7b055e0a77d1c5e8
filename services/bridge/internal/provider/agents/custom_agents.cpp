#include "provider/agents/custom_agents.h"

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/files.h"
#include "base/strings.h"
#include "provider/agents/texts.h"
#include "provider/core/builtin_agents.h"

namespace quorvane::provider {
namespace {

bool isReserved(std::string_view id) {
  const BuiltinAgent* a = FindBuiltinAgent(id);
  return a != nullptr && a->reservedForCustom;
}

// A file or other non-folder entry that exists (following links).
bool isNonDirectoryEntry(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

base::Json CustomACPAgentConfig::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = id;
  out["name"] = name;
  out["command"] = command;
  out["args"] = base::Json::array();
  for (const std::string& a : args) out["args"].push_back(a);
  if (!effortConfigId.empty()) out["effortConfigId"] = effortConfigId;
  if (!description.empty()) out["description"] = description;
  return out;
}

base::Result<CustomACPAgentConfig> CustomACPAgentConfig::FromJson(const base::Json& value) {
  if (value.is_null()) return CustomACPAgentConfig{};
  if (!value.is_object()) return base::Fail("json: an agent record is not an object");
  CustomACPAgentConfig c;
  struct Field {
    std::string_view key;
    std::string* into;
  } fields[] = {{"id", &c.id},
                {"name", &c.name},
                {"command", &c.command},
                {"effortConfigId", &c.effortConfigId},
                {"description", &c.description}};
  for (const Field& f : fields) {
    auto text = base::JsonString(value, f.key);
    if (!text) return base::Fail(text.error());
    *f.into = std::move(*text);
  }
  if (base::JsonHas(value, "args")) {
    const base::Json& args = value.at("args");
    if (!args.is_array()) return base::Fail("json: key \"args\" is not an array");
    for (const base::Json& a : args) {
      if (!a.is_string()) return base::Fail("json: key \"args\" holds a value that is not a string");
      c.args.push_back(a.get<std::string>());
    }
  }
  return c;
}

base::Result<CustomACPAgentConfig> ValidateCustomACPAgent(const CustomACPAgentConfig& config) {
  static const RE2 kIdPattern("[a-z0-9][a-z0-9_-]{1,31}");
  CustomACPAgentConfig c = config;
  c.id = base::ToLowerASCII(base::TrimSpace(c.id));
  c.name = std::string(base::TrimSpace(c.name));
  c.command = std::string(base::TrimSpace(c.command));

  if (!RE2::FullMatch(c.id, kIdPattern)) {
    return base::Fail(texts::kCustomIdInvalid, base::ErrorKind::kInvalid);
  }
  // The id passed the pattern, so it needs no escaping inside the quotes.
  if (isReserved(c.id)) {
    return base::Fail(base::Error(base::Say(texts::kCustomIdReserved, c.id), base::ErrorKind::kInvalid));
  }
  if (c.command.empty()) return base::Fail(texts::kCustomCommandRequired, base::ErrorKind::kInvalid);
  if (c.name.empty()) c.name = c.id;
  return c;
}

CustomAgentsFile ReadCustomACPAgentsFile(const std::string& path) {
  CustomAgentsFile out;
  auto text = base::ReadDataFile(path);
  if (!text) {
    out.state = text.error().Kind() == base::ErrorKind::kNotFound
                    ? CustomAgentsFileState::kMissing
                    : CustomAgentsFileState::kUnreadable;
    return out;
  }
  auto doc = base::ParseJson(*text);
  if (!doc || !(doc->is_array() || doc->is_null())) {
    out.state = CustomAgentsFileState::kUnparsable;
    return out;
  }
  // Decode the whole list before keeping any of it: a record of the wrong shape makes the file
  // unparsable as a whole, so that nobody rewrites it from a partial list.
  std::vector<CustomACPAgentConfig> decoded;
  if (doc->is_array()) {
    for (const base::Json& item : *doc) {
      auto record = CustomACPAgentConfig::FromJson(item);
      if (!record) {
        out.state = CustomAgentsFileState::kUnparsable;
        return out;
      }
      decoded.push_back(std::move(*record));
    }
  }
  out.state = CustomAgentsFileState::kOk;
  for (const CustomACPAgentConfig& record : decoded) {
    auto valid = ValidateCustomACPAgent(record);
    if (valid) {
      out.records.push_back(std::move(*valid));
    } else {
      ++out.dropped;
    }
  }
  return out;
}

std::vector<CustomACPAgentConfig> LoadCustomACPAgentsFile(const std::string& path) {
  return ReadCustomACPAgentsFile(path).records;
}

base::Status SaveCustomACPAgentsFile(const std::string& path,
                                     const std::vector<CustomACPAgentConfig>& records) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = base::MakeMissingDirs(dir, 0700); !st) return st;
  }
  base::Json list = base::Json::array();
  for (const CustomACPAgentConfig& r : records) list.push_back(r.ToJson());
  return base::WriteFileAtomic(path, base::EncodeJsonIndented(list), 0600);
}

std::string customACPClientKey(std::string_view id, std::string_view program,
                               const std::vector<std::string>& args) {
  base::Json list = base::Json::array();
  for (const std::string& a : args) list.push_back(a);
  std::string key = "custom:";
  key.append(id);
  key.push_back('|');
  key.append(program);
  key.push_back('|');
  key.append(base::EncodeJson(list));
  return key;
}

DetectedBinary detectCustomCommand(DetectionCache& cache, const std::string& command) {
  if (command.empty()) return {};
  DetectedBinary found = cache.detect({command});
  if (!found.path.empty()) return found;
  // A program file the search does not take (not executable for the search's test, or a
  // launcher it does not know) is still started as it is; a folder never is.
  if (isNonDirectoryEntry(command)) return {command, ""};
  return {};
}

std::string customACPDescription(const CustomACPAgentConfig& config) {
  if (!config.description.empty()) return std::string(base::TrimSpace(config.description));
  const std::string text =
      "自定义标准 ACP Agent (" + config.command + " " + base::Join(config.args, " ") + ")";
  return std::string(base::TrimSpace(text));
}

}  // namespace quorvane::provider
