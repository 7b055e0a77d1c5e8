#include "desktop/page_rules.h"

#include <gtest/gtest.h>

namespace quorvane::desktop {
namespace {

TEST(PageRules, ServerPaths) {
  struct Case {
    const char* path;
    bool server;
  } cases[] = {
      {"/ui", true},           {"/local/events", true}, {"/local/ui/app.js", true},
      {"/local/", true},       {"/ui/", false},         {"/local", false},
      {"/", false},            {"/app.js", false},      {"/uix", false},
      {"/LOCAL/events", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServerPath(c.path), c.server) << c.path;
}

TEST(PageRules, ExternalURLs) {
  struct Case {
    const char* url;
    const char* opened;
  } cases[] = {
      {"https://example.com/a b", "https://example.com/a b"},
      {"  http://example.com/\t\n", "http://example.com/"},
      {"HTTPS://example.com/", ""},
      {"mailto:a@example.com", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {" ", ""},
      {"-https://x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExternalURLToOpen(c.url), c.opened) << c.url;
}

}  // namespace
}  // namespace quorvane::desktop
