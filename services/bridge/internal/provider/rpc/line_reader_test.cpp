#include "provider/rpc/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::provider {
namespace {

// Hands out the input in pieces of `step` bytes, then the end (or an error).
ReadFunc pieces(std::string input, size_t step, bool failAtEnd = false) {
  auto pos = std::make_shared<size_t>(0);
  return [input = std::move(input), step, failAtEnd, pos](char* buf,
                                                          size_t len) -> base::Result<size_t> {
    if (*pos >= input.size()) {
      if (failAtEnd) return base::Fail("read failed");
      return size_t{0};
    }
    size_t n = std::min({step, len, input.size() - *pos});
    std::copy_n(input.data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

TEST(ReadJSONLines, DeliversEveryLineWholeAndTheLastWithoutLineFeed) {
  const std::string huge(3 << 20, 'h');
  struct Case {
    std::string input;
    size_t step;
    bool failAtEnd;
  } cases[] = {
      {" {\"a\":1} \r\n\n  \nnot json\n" + huge + "\n{\"last\":true}", 1 << 20, false},
      {" {\"a\":1} \r\n\n  \nnot json\n" + huge + "\n{\"last\":true}", 65536, true},
      {" {\"a\":1} \r\n\n  \nnot json\n" + huge + "\n{\"last\":true}", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<std::string> got;
    readJSONLines(pieces(c.input, c.step, c.failAtEnd),
                  [&got](std::string_view l) { got.emplace_back(l); });
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "{\"a\":1}");
    EXPECT_EQ(got[1], "not json");
    EXPECT_EQ(got[2] == huge, true);
    EXPECT_EQ(got[3], "{\"last\":true}");
  }
}

}  // namespace
}  // namespace quorvane::provider
