#include "discovery/message_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::discovery {
namespace {

// What a reader that keeps only the page gives is what cutting the whole list gives, for every
// count and window.
TEST(PageKeeperTest, KeepsWhatCuttingTheWholeListGives) {
  const std::optional<int64_t> befores[] = {std::nullopt, -1, 0, 1, 2, 3, 5, 7, 8, 9, 20};
  const std::optional<int64_t> limits[] = {std::nullopt, -2, 0, 1, 2, 3, 7, 30};
  for (size_t total = 0; total <= 9; ++total) {
    for (const auto& before : befores) {
      for (const auto& limit : limits) {
        const PageWindow window{before, limit};
        SessionDetail whole;
        PageKeeper keeper(window);
        for (size_t i = 0; i < total; ++i) {
          store::Message m;
          m.ID = "m" + std::to_string(i);
          whole.Messages.push_back(m);
          keeper.Add(m);
        }
        CutToPage(whole, window);
        PageRange range;
        std::vector<store::Message> page = std::move(keeper).Take(&range);
        std::vector<std::string> got, want;
        for (const auto& m : page) got.push_back(m.ID);
        for (const auto& m : whole.Messages) want.push_back(m.ID);
        const std::string where = "total " + std::to_string(total) + " before " +
                                  std::to_string(before.value_or(-99)) + " limit " +
                                  std::to_string(limit.value_or(-99));
        EXPECT_EQ(got, want) << where;
        EXPECT_EQ(static_cast<int>(range.start), whole.StartIndex) << where;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::discovery
