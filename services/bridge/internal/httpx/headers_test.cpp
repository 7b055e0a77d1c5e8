#include "httpx/headers.h"

#include <gtest/gtest.h>

namespace quorvane::httpx {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(Headers, NamesIgnoreCaseAndOrderIsKept) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Multi", "a");
  h.Add("x-multi", "b");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"a", "b"}));

  // Set replaces every value but keeps the field where it was first added.
  h.Add("Last", "1");
  h.Set("x-Multi", "c");
  EXPECT_EQ(h.All(), (Fields{{"Content-Type", "text/plain"}, {"X-Multi", "c"}, {"Last", "1"}}));

  h.Del("CONTENT-type");
  EXPECT_EQ(h.All(), (Fields{{"X-Multi", "c"}, {"Last", "1"}}));
  h.Set("New", "v");
  EXPECT_EQ(h.All().back(), (std::pair<std::string, std::string>{"New", "v"}));
}

}  // namespace
}  // namespace quorvane::httpx
