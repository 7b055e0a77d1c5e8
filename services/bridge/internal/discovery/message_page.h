#pragma once
// One page of a session's messages, as the session-detail routes ask for it: the page ends before
// `before` (the end of the list when absent, negative or not below the count) and holds at most
// `limit` messages (all up to its end when absent or below 1; a page that would leave only the
// first message out starts at the first).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "discovery/records.h"

namespace quorvane::discovery {

struct PageWindow {
  std::optional<int64_t> before;
  std::optional<int64_t> limit;
};

// [start, end) of the page among `total` messages.
struct PageRange {
  size_t start = 0;
  size_t end = 0;
};
PageRange ResolvePage(size_t total, const PageWindow& window);

// Cuts a detail that holds all its messages to the page and sets its paging fields.
void CutToPage(SessionDetail& detail, const PageWindow& window);

// The paging fields of a page of `total` messages.
void SetPageFields(SessionDetail& detail, size_t total, const PageRange& range);

// Keeps, of messages handed over one at a time (oldest first), only those that the page may
// take once their count is known: a reader that must go through every message to count them
// holds no more than about two pages (all of them when the window has no limit).
class PageKeeper {
 public:
  explicit PageKeeper(const PageWindow& window);
  void Add(store::Message m);
  size_t total() const { return total_; }
  // The page among all the messages handed over, its range in `range`.
  std::vector<store::Message> Take(PageRange* range) &&;

 private:
  PageWindow window_;
  size_t keepLast_ = 0;  // the newest messages kept; 0 = all
  // The messages in [fixedStart_, before) when the window ends before the newest.
  std::optional<size_t> fixedEnd_;
  size_t fixedStart_ = 0;
  std::vector<store::Message> fixed_;
  std::deque<store::Message> tail_;  // the newest keepLast_ (all when 0)
  size_t total_ = 0;
};

}  // namespace quorvane::discovery
