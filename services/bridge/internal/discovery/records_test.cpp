#include "discovery/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane::discovery {
namespace {

TEST(RecordsTest, SummaryOmitsOnlyTheOptionalKeys) {
  SessionSummary s;
  s.ID = "cdx_1";
  s.ProviderID = "codex";
  s.Title = "t";
  s.Source = "local";
  s.UpdatedAt = *base::ParseRFC3339Zoned("2026-01-02T03:04:05.5Z");
  EXPECT_EQ(base::EncodeJson(s.ToJson()),
            R"({"id":"cdx_1","providerId":"codex","projectName":"","title":"t","workdir":"",)"
            R"("source":"local","artifactCount":0,"updatedAt":"2026-01-02T03:04:05.5Z"})");
  SessionDetail d;
  static_cast<SessionSummary&>(d) = s;
  const base::Json j = d.ToJson();
  EXPECT_TRUE(j["messages"].is_null());
  EXPECT_TRUE(j["artifacts"].is_null());
  EXPECT_EQ(j["totalMessages"], 0);
}

TEST(RecordsTest, SafeSessionIDsAreOnePathElement) {
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "/x", "line\nbreak", "cr\rid",
                               "tab\tid", "del\x7fid", "\x1b[2J"}) {
    EXPECT_FALSE(IsSafeSessionID(bad)) << bad;
  }
  EXPECT_FALSE(IsSafeSessionID(std::string_view("a\0b", 3)));
  for (std::string_view good : {"abc", "..a", "a.b", "019a-ffe", "会话-1", "with space"}) {
    EXPECT_TRUE(IsSafeSessionID(good));
  }
}

}  // namespace
}  // namespace quorvane::discovery
