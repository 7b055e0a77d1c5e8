// The output cap keeps the newest bytes and marks the cut.

#include "relayssh/output_collector.h"

#include <gtest/gtest.h>

namespace quorvane::relayssh {
namespace {

TEST(OutputCollector, KeepsTheNewestBytesUpToItsCap) {
  OutputCollector small(8);
  small.Append("abc");
  small.Append("def");
  EXPECT_EQ(small.Text(), "abcdef");
  EXPECT_FALSE(small.Cut());
  small.Append("ghij");
  EXPECT_TRUE(small.Cut());
  EXPECT_EQ(small.Text(), std::string(kOutputCutMarker) + "cdefghij");
  small.Append("0123456789");  // one chunk above the cap
  EXPECT_EQ(small.Text(), std::string(kOutputCutMarker) + "23456789");

  // Many small writes past the cap: still the newest bytes, in order.
  OutputCollector many(1000);
  std::string all;
  for (int i = 0; i < 5000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    many.Append(piece);
    all += piece;
  }
  EXPECT_EQ(many.Text(), std::string(kOutputCutMarker) + all.substr(all.size() - 1000));
}

TEST(OutputCollector, ACutNeverStartsInsideACharacter) {
  OutputCollector c(7);
  c.Append("x中文字");  // 1 + 3 * 3 bytes: the cut lands inside "中"
  EXPECT_EQ(c.Text(), std::string(kOutputCutMarker) + "文字");
}

TEST(OutputCollector, TheDefaultCapIsOneMiB) {
  OutputCollector c;
  c.Append(std::string(kOutputCap, 'a'));
  EXPECT_FALSE(c.Cut());
  c.Append("b");
  ASSERT_TRUE(c.Cut());
  const std::string text = c.Text();
  EXPECT_EQ(text.size(), kOutputCutMarker.size() + kOutputCap);
  EXPECT_EQ(text.back(), 'b');
}

}  // namespace
}  // namespace quorvane::relayssh
