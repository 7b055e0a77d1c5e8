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

PageKeeper::PageKeeper(const PageWindow& window) : window_(window) {
  if (window.limit && *window.limit >= 1) {
    // One more than the limit, in case a page that would leave only the first out starts at it.
    keepLast_ = static_cast<size_t>(*window.limit) + 1;
    if (window.before && *window.before >= 0) {
      const auto end = static_cast<size_t>(*window.before);
      fixedEnd_ = end;
      fixedStart_ = end > keepLast_ ? end - keepLast_ : 0;
    }
  }
}

void PageKeeper::Add(store::Message m) {
  const size_t index = total_++;
  if (fixedEnd_ && index >= fixedStart_ && index < *fixedEnd_) fixed_.push_back(m);
  tail_.push_back(std::move(m));
  if (keepLast_ > 0 && tail_.size() > keepLast_) tail_.pop_front();
}

std::vector<store::Message> PageKeeper::Take(PageRange* range) && {
  *range = ResolvePage(total_, window_);
  std::vector<store::Message> out;
  const size_t tailStart = total_ - tail_.size();
  if (range->start >= tailStart) {
    for (size_t i = range->start; i < range->end; ++i) out.push_back(std::move(tail_[i - tailStart]));
  } else if (range->start >= fixedStart_ && range->end <= fixedStart_ + fixed_.size()) {
    for (size_t i = range->start; i < range->end; ++i) out.push_back(std::move(fixed_[i - fixedStart_]));
  }
  return out;
}

}  // namespace quorvane::discovery
