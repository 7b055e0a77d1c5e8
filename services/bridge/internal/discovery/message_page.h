#pragma once
// One page of a session's messages, as the session-detail routes ask for it: the page ends before
// `before` (the end of the list when absent, negative or not below the count) and holds at most
// `limit` messages (all up to its end when absent or below 1; a page that would leave only the
// first message out starts at the first).

#include <cstddef>
#include <cstdint>
#include <optional>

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

}  // namespace quorvane::discovery
