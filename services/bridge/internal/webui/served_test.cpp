#include "webui/served.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "webui/embedded.h"

namespace quorvane::webui {
namespace {

// The settings line of the served script, parsed.
base::Json servedSettings(std::string_view script) {
  constexpr std::string_view kStart = "const BRIDGE_SOURCES = ";
  const size_t at = script.find(kStart);
  EXPECT_NE(at, std::string_view::npos);
  const size_t end = script.find(";\n", at);
  auto parsed = base::ParseJson(script.substr(at + kStart.size(), end - at - kStart.size()));
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : base::Json();
}

TEST(ServedFileTest, TheScriptCarriesTheSettingsInForceAndTheDefaultsGiveTheEmbeddedBytes) {
  const auto embedded = EmbeddedFile("app.js");
  ASSERT_TRUE(embedded.has_value());
  base::SetSources(base::SourcesTable{});
  const auto plain = ServedFile("app.js");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->bytes, *embedded) << "the page's own line holds the built-in settings";

  base::SourcesTable own;
  own.ghProxyDefault = "https://mirror.example/gh//";
  own.githubWeb = "http://127.0.0.1:8/web";
  own.releaseRepo = "me/fork";
  base::SetSources(own);
  const auto served = ServedFile("app.js");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(servedSettings(served->bytes),
            (base::Json{{"ghProxyDefault", "https://mirror.example/gh/"},
                        {"githubWeb", "http://127.0.0.1:8/web"},
                        {"releaseRepo", "me/fork"}}));
  // Only the line changes: what follows it is the embedded script's.
  const std::string_view tail = embedded->substr(embedded->find("const DEFAULT_GH_PROXY"));
  EXPECT_TRUE(served->bytes.ends_with(tail));
  // Other files are the embedded bytes themselves.
  const auto index = ServedFile("index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->bytes.data(), EmbeddedFile("index.html")->data());
  EXPECT_FALSE(ServedFile("nothing.js").has_value());
  base::SetSources(base::SourcesTable{});
}

}  // namespace
}  // namespace quorvane::webui
