#include "provider/rpc/tail_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::provider {
namespace {

TEST(TailBuffer, KeepsTheNewestBytes) {
  TailBuffer b;
  std::string big(3000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  b.Write(big);
  EXPECT_EQ(b.All(), big.substr(3000 - 2048));
  b.Write(std::string(100, 'Z'));
  EXPECT_EQ(b.All(), big.substr(3000 - 2048 + 100) + std::string(100, 'Z'));

  TailBuffer small(10);
  small.Write("abcdef");
  small.Write("ghijk");  // 11 together: the oldest byte goes
  EXPECT_EQ(small.All(), "bcdefghijk");

  TailBuffer text;
  // The last 400 bytes of the trimmed text start with blanks, which go too.
  text.Write(std::string(600, 'x') + "  " + std::string(398, 'y') + "  \n");
  EXPECT_EQ(text.String(), std::string(398, 'y'));
  TailBuffer blank;
  blank.Write(" \n\t ");
  EXPECT_EQ(blank.String(), "");
}

}  // namespace
}  // namespace quorvane::provider
