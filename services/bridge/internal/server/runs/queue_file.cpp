#include "server/runs/queue_file.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::string queueJournalPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + std::string(kQueueJournalName);
}

namespace {

// Queues are not bounded as a whole (each prompt is): their table and journal are read with the
// session store's own bound rather than the smaller one of the settings files.
constexpr size_t kQueueFileLimit = size_t{1} << 30;

// What a start drops and why: counted, with the first reason kept for the log.
struct Drops {
  size_t count = 0;
  std::string first;
  void add(std::string problem) {
    if (count++ == 0) first = std::move(problem);
  }
  std::string describe() const {
    return fmt::format("holds {} entr{} that could not be restored ({})", count,
                       count == 1 ? "y" : "ies", first);
  }
};

// A record of the file or the journal, with the bounds a send has.
base::Result<QueuedTurn> restoredTurn(const base::Json& item, size_t maxPromptBytes) {
  auto turn = QueuedTurn::FromJson(item);
  if (turn && turn->Prompt.size() > maxPromptBytes) {
    return base::Fail(fmt::format("a queued prompt longer than {} bytes", maxPromptBytes));
  }
  return turn;
}

// Applies the journal's lines to the queues read from the table. An id that is queued already
// is not added again and a removal of one that is not queued changes nothing, so that a journal
// that outlived the rewrite which took it in changes nothing either.
void replayJournal(const std::string& path, size_t maxPromptBytes, LoadedQueues& out) {
  auto text = base::ReadDataFile(path, kQueueFileLimit);
  if (!text) {
    if (text.error().Kind() != base::ErrorKind::kNotFound) {
      setAside(path, "could not be read (" + text.error().Message() +
                         "); the queues are restored as they stood before its changes");
      out.rewrite = true;
    }
    return;
  }
  out.rewrite = true;  // folded into the table at once
  std::string_view rest = *text;
  Drops dropped;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      // The write of this change was cut off: it was never announced, nor its send answered.
      base::Logf("[queue] {} ends in a change cut off by the end of an earlier process; left out",
                 path);
      break;
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto doc = base::ParseJson(line);
    std::string sessionId;
    if (doc && doc->is_object()) {
      if (auto id = base::JsonString(*doc, "session"); id) sessionId = std::move(*id);
    }
    if (sessionId.empty()) {
      dropped.add("a change that names no session");
      continue;
    }
    if (auto add = doc->find("add"); add != doc->end()) {
      auto turn = restoredTurn(*add, maxPromptBytes);
      if (!turn) {
        dropped.add(turn.error().Message());
        continue;
      }
      auto& queue = out.queues[sessionId];
      const bool known = std::any_of(queue.begin(), queue.end(),
                                     [&](const QueuedTurn& t) { return t.ID == turn->ID; });
      if (!known) queue.push_back(std::move(*turn));
    } else if (auto removed = base::JsonString(*doc, "remove"); removed && !removed->empty()) {
      if (auto it = out.queues.find(sessionId); it != out.queues.end()) {
        std::erase_if(it->second, [&](const QueuedTurn& t) { return t.ID == *removed; });
        if (it->second.empty()) out.queues.erase(it);
      }
    } else if (doc->contains("clear")) {
      out.queues.erase(sessionId);
    } else {
      dropped.add("a change of an unknown kind");
    }
  }
  for (auto& [sessionId, queue] : out.queues) {
    if (queue.size() > kMaxQueuedTurns) {
      dropped.add("a queue longer than a session may hold");
      queue.resize(kMaxQueuedTurns);
    }
  }
  std::erase_if(out.queues, [](const auto& entry) { return entry.second.empty(); });
  if (dropped.count > 0) setAside(path, dropped.describe());
}

}  // namespace

LoadedQueues loadQueueFile(const std::string& path, size_t maxPromptBytes) {
  LoadedQueues out;
  const std::string journal = queueJournalPath(path);
  auto text = base::ReadDataFile(path, kQueueFileLimit);
  if (!text) {
    if (text.error().Kind() != base::ErrorKind::kNotFound) {
      setAside(path, "could not be read (" + text.error().Message() + "); no queue was restored");
    }
    replayJournal(journal, maxPromptBytes, out);
    return out;
  }
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) {
    setAside(path, doc ? std::string("is not a table of queues; no queue was restored")
                       : "does not decode (" + doc.error().Message() + "); no queue was restored");
    // The prompts that the journal added since, and did not remove, are queued all the same.
    replayJournal(journal, maxPromptBytes, out);
    return out;
  }
  Drops dropped;
  auto drop = [&](std::string problem) { dropped.add(std::move(problem)); };
  for (const auto& [sessionId, items] : doc->items()) {
    if (sessionId.empty() || !items.is_array()) {
      drop("a session's queue is not a list");
      continue;
    }
    std::vector<QueuedTurn> queue;
    std::set<std::string> ids;
    for (const base::Json& item : items) {
      auto turn = restoredTurn(item, maxPromptBytes);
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
  if (dropped.count > 0) {
    setAside(path, dropped.describe());
    out.rewrite = true;
  }
  replayJournal(journal, maxPromptBytes, out);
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

QueueFileWriter::QueueFileWriter(std::string path)
    : path_(std::move(path)), journalPath_(queueJournalPath(path_)) {}

bool QueueFileWriter::knows(const std::string& sessionId, const std::string& id) const {
  return encoded_.count(entryKey(sessionId, id)) != 0;
}

base::Status QueueFileWriter::append(const QueueChange& change) {
  base::Json line = base::Json::object();
  line["session"] = change.sessionId;
  switch (change.kind) {
    case QueueChange::Kind::kAdd:
      line["add"] = change.turn->ToJson();
      break;
    case QueueChange::Kind::kRemove:
      line["remove"] = change.id;
      break;
    case QueueChange::Kind::kClear:
      line["clear"] = true;
      break;
  }
  const std::string text = base::EncodeJson(line) + "\n";
  if (auto st = base::AppendFileSynced(journalPath_, text, 0600); !st) {
    // The next change rewrites both files rather than trust the journal's end.
    behind_ = true;
    return st;
  }
  fileBytes_ += text.size();
  switch (change.kind) {
    case QueueChange::Kind::kAdd:
      sizes_[change.sessionId][change.turn->ID] = text.size();
      liveBytes_ += text.size();
      break;
    case QueueChange::Kind::kRemove:
      if (auto it = sizes_.find(change.sessionId); it != sizes_.end()) {
        if (auto one = it->second.find(change.id); one != it->second.end()) {
          liveBytes_ -= one->second;
          it->second.erase(one);
        }
        if (it->second.empty()) sizes_.erase(it);
      }
      break;
    case QueueChange::Kind::kClear:
      if (auto it = sizes_.find(change.sessionId); it != sizes_.end()) {
        for (const auto& [id, bytes] : it->second) liveBytes_ -= bytes;
        sizes_.erase(it);
      }
      break;
  }
  return base::Ok();
}

bool QueueFileWriter::wantsRewrite() const {
  // The slack keeps a short queue's changes from rewriting the table every few changes; past
  // it, every byte a rewrite writes was paid for by a byte of the journal.
  constexpr size_t kSlack = 256 << 10;
  return behind_ || fileBytes_ > 2 * liveBytes_ + kSlack;
}

base::Status QueueFileWriter::write(const std::vector<QueueFileEntry>& entries) {
  behind_ = true;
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
  if (auto st = base::WriteFileAtomic(path_, text, 0600); !st) return st;
  // The table holds every change now. A journal that stays is applied once more at the next
  // start, which changes nothing; it is only cut short at the next rewrite.
  if (std::remove(journalPath_.c_str()) != 0 && errno != ENOENT) {
    base::Logf("[queue] {} could not be removed: {}; it is removed at the next rewrite",
               journalPath_, std::strerror(errno));
  }
  sizes_.clear();
  liveBytes_ = 0;
  for (const QueueFileEntry& e : entries) {
    const size_t bytes = encoded_[entryKey(e.sessionId, e.id)].size();
    sizes_[e.sessionId][e.id] = bytes;
    liveBytes_ += bytes;
  }
  fileBytes_ = text.size();
  behind_ = false;
  return base::Ok();
}

}  // namespace quorvane::server
