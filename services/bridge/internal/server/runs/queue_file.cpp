#include "server/runs/queue_file.h"

#include <fmt/core.h>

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
  auto text = base::ReadFile(path);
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
    for (const base::Json& item : items) {
      auto turn = QueuedTurn::FromJson(item);
      if (!turn) {
        drop(turn.error().Message());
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

base::Status writeQueueFile(const std::string& path, const SessionQueues& queues) {
  base::Json doc = base::Json::object();
  for (const auto& [sessionId, queue] : queues) {
    base::Json list = base::Json::array();
    for (const QueuedTurn& t : queue) list.push_back(t.ToJson());
    doc[sessionId] = std::move(list);
  }
  return base::WriteFileAtomic(path, base::EncodeJsonIndented(doc) + "\n", 0600);
}

}  // namespace quorvane::server
