#pragma once
// What the merged list and the lookup by id need of each history reader. Every reader guards
// its own caches (a lock held only while a cache is read or written, never while a file is
// read) and may be called from any number of tasks at once.

#include <string>
#include <vector>

#include "base/error.h"
#include "discovery/message_page.h"
#include "discovery/records.h"

namespace quorvane::discovery {

class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // At most `limit` rows (all when limit <= 0), newest first. Never fails.
  virtual std::vector<SessionSummary> List(int limit) = 0;
  // One session by the agent's own id (the prefix taken off); the detail's id carries the
  // prefix again. Errors name what went wrong ("invalid session id", "... not found").
  virtual base::Result<SessionDetail> Load(const std::string& id) = 0;
  // One page of the session, its paging fields set; the same errors as Load. This one cuts what
  // Load gives; a reader that can build a page alone, from less of its file, overrides it.
  virtual base::Result<SessionDetail> LoadPage(const std::string& id, const PageWindow& window) {
    auto detail = Load(id);
    if (detail) CutToPage(*detail, window);
    return detail;
  }
  // The session's summary keys alone (its agent, working directory, agent session id, title...),
  // no message kept: what a turn, a cancel or the git tools need of it. The same errors as Load.
  // This one takes them from Load; a reader whose opening is bounded overrides it with a read that
  // holds no message, so that a session too large to open is described all the same.
  virtual base::Result<SessionDetail> Describe(const std::string& id) {
    auto detail = Load(id);
    if (detail) std::vector<store::Message>().swap(detail->Messages);
    return detail;
  }
};

}  // namespace quorvane::discovery
