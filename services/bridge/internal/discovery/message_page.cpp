#include "discovery/message_page.h"

#include <iterator>

namespace quorvane::discovery {

PageRange ResolvePage(size_t total, const PageWindow& window) {
  const auto n = static_cast<int64_t>(total);
  int64_t end = n;
  if (window.before && *window.before >= 0 && *window.before < n) end = *window.before;
  int64_t start = 0;
  if (window.limit && *window.limit >= 1) {
    start = end - *window.limit;  // no overflow: 0 <= end and limit >= 1
    if (start < 1) start = 0;
  }
  return PageRange{static_cast<size_t>(start), static_cast<size_t>(end)};
}

void SetPageFields(SessionDetail& detail, size_t total, const PageRange& range) {
  detail.TotalMessages = static_cast<int>(total);
  detail.StartIndex = static_cast<int>(range.start);
  detail.HasMore = range.start > 0;
}

void CutToPage(SessionDetail& detail, const PageWindow& window) {
  const size_t total = detail.Messages.size();
  const PageRange range = ResolvePage(total, window);
  auto& m = detail.Messages;
  m.erase(m.begin() + static_cast<std::ptrdiff_t>(range.end), m.end());
  m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(range.start));
  SetPageFields(detail, total, range);
}

}  // namespace quorvane::discovery
