#include "server/runs/queue_file.h"

#include <fmt/core.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace quorvane::server {
namespace {

// Moves the damaged file aside, so that nothing of it is lost when it is written anew.
void setAside(const std::string& path, std::string_view problem) {
  if (auto aside = base::MoveAside(path); aside) {
    base::Logf("[queue] {} {}; moved to {}", path, problem, *aside);
  } else {
    base::Logf("[queue] {} {}; it stays as it is: {}", path, problem, aside.error().Message());
  }
}

}  // namespace

LoadedQueues loadQueueFile(const std::string& path) {
  LoadedQueues out;
  auto text = base::ReadDataFile(path);
  if (!text) {
    if (text.error().Kind() != base::ErrorKind::kNotFound) {
      setAside(path, "could not be read (" + text.error().Message() + "); no queue was restored");
    }
    return out;
  }
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) {
    setAside(path, doc ? std::string("is not a table of queues; no queue was restored")
                       : "does not decode (" + doc.error().Message() + "); no queue was restored");
    return out;
  }
  size_t dropped = 0;
  std::string firstProblem;
  auto drop = [&](std::string problem) {
    if (dropped++ == 0) firstProblem = std::move(problem);
  };
  for (const auto& [sessionId, items] : doc->items()) {
    if (sessionId.empty() || !items.is_array()) {
      drop("a session's queue is not a list");
      continue;
    }
    std::vector<QueuedTurn> queue;
    std::set<std::string> ids;
    for (const base::Json& item : items) {
      auto turn = QueuedTurn::FromJson(item);
      if (!turn) {
        drop(turn.error().Message());
      } else if (!ids.insert(turn->ID).second) {
        drop("a queued prompt's id appears twice");
      } else if (queue.size() >= kMaxQueuedTurns) {
        drop("a queue longer than a session may hold");
      } else {
        queue.push_back(std::move(*turn));
      }
    }
    if (!queue.empty()) out.queues[sessionId] = std::move(queue);
  }
  if (dropped > 0) {
    setAside(path, fmt::format("holds {} entr{} that could not be restored ({})", dropped,
                               dropped == 1 ? "y" : "ies", firstProblem));
    out.rewrite = true;
  }
  return out;
}

namespace {

std::string entryKey(const std::string& sessionId, const std::string& id) {
  std::string key = sessionId;
  key += '\0';
  key += id;
  return key;
}

// A record as it stands in the file: two levels in, each of its lines indented by four spaces.
std::string encodeRecord(const QueuedTurn& turn) {
  const std::string text = base::EncodeJsonIndented(turn.ToJson());
  std::string out = "    ";
  out.reserve(text.size() + text.size() / 8 + 4);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

bool QueueFileWriter::knows(const std::string& sessionId, const std::string& id) const {
  return encoded_.count(entryKey(sessionId, id)) != 0;
}

base::Status QueueFileWriter::write(const std::vector<QueueFileEntry>& entries) {
  std::unordered_map<std::string, std::string> kept;
  // The file as EncodeJsonIndented writes the whole table, from the records' encoded texts.
  std::string text = entries.empty() ? "{}" : "{\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const QueueFileEntry& e = entries[i];
    const bool first = i == 0 || entries[i - 1].sessionId != e.sessionId;
    const bool last = i + 1 == entries.size() || entries[i + 1].sessionId != e.sessionId;
    if (first) text += "  " + base::EncodeJson(base::Json(e.sessionId)) + ": [\n";
    std::string key = entryKey(e.sessionId, e.id);
    auto slot = kept.find(key);
    if (slot == kept.end()) {
      if (auto it = encoded_.find(key); it != encoded_.end()) {
        slot = kept.emplace(key, std::move(it->second)).first;
        encoded_.erase(it);
      } else if (e.turn) {
        slot = kept.emplace(key, encodeRecord(*e.turn)).first;
      } else {
        // Cannot happen: the owner hands over every record the writer does not know.
        encoded_.clear();
        return base::Fail("queued prompt " + e.id + " has no record to write");
      }
    }
    text += slot->second;
    text += last ? "\n  ]" : ",\n";
    if (last) text += i + 1 == entries.size() ? "\n" : ",\n";
  }
  if (!entries.empty()) text += "}";
  text += "\n";
  encoded_ = std::move(kept);
  return base::WriteFileAtomic(path_, text, 0600);
}

}  // namespace quorvane::server
