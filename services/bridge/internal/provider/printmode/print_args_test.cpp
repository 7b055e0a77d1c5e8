#include "provider/printmode/print_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::provider {
namespace {

using L = std::vector<std::string>;

TEST(PrintArgs, IdChecksAndReadOnlyTurns) {
  for (const char* ok : {"3f2a-11ee_b.x:9", "a"}) EXPECT_TRUE(checkRemoteSessionId(ok)) << ok;
  for (const char* bad : {"", "-p", "--resume", "a b", "a\nb", "../x", "x/y"}) {
    EXPECT_FALSE(checkRemoteSessionId(bad)) << bad;
  }
  EXPECT_FALSE(checkRemoteSessionId(std::string(129, 'a')));
  for (const char* ok : {"claude-opus-4-1", "sonnet[1m]", "openai/gpt-5@v2", "x+y"}) {
    EXPECT_TRUE(checkModelId(ok)) << ok;
  }
  for (const char* bad : {"", "--help", " opus", "opus;rm", "a=b"})
    EXPECT_FALSE(checkModelId(bad)) << bad;

  TurnRequest r;
  for (const char* mode : {"readonly", " ReadOnly ", "READONLY"}) {
    r.permissionMode = mode;
    EXPECT_TRUE(isReadOnlyTurn(r)) << mode;
  }
  for (const char* mode : {"", "read-only", "write"}) {
    r.permissionMode = mode;
    EXPECT_FALSE(isReadOnlyTurn(r)) << mode;
  }
}

TEST(PrintArgs, PiecesInOrderAndThePromptLastAfterDoubleDash) {
  TurnRequest readOnly;
  readOnly.permissionMode = "readonly";
  TurnRequest full;

  PrintArgs args({"/opt/cli.mjs"});
  args.options({"-p", "--json"})
      .permission(readOnly, {"--plan"}, {"--yolo"})
      .sessionId("--resume", "s-1")
      .model("--model", "m/1")
      .value("--effort", "high")
      .sessionId("--never", "")
      .model("--never", "")
      .value("--never", "");
  auto got = args.prompt("--rm -rf");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (L{"/opt/cli.mjs", "-p", "--json", "--plan", "--resume", "s-1", "--model", "m/1",
                     "--effort", "high", "--", "--rm -rf"}));
  // prompt() leaves the builder as it was.
  EXPECT_EQ(*args.prompt("again"), (L{"/opt/cli.mjs", "-p", "--json", "--plan", "--resume", "s-1",
                                      "--model", "m/1", "--effort", "high", "--", "again"}));

  auto plain = PrintArgs().permission(full, {"--plan"}, {"--yolo"}).prompt("");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (L{"--yolo", "--", ""}));

  auto shared = streamJsonPrintArgs({"lead"}, readOnly).prompt("p");
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, (L{"lead", "-p", "--output-format", "stream-json", "--verbose",
                        "--include-partial-messages", "--permission-mode", "plan", "--", "p"}));
}

TEST(PrintArgs, TheFirstFailedCheckWins) {
  struct Case {
    std::string session, model, want;
  } cases[] = {
      {"--help", "ok-model", "invalid remote session id"},
      {"ok-1", "--help", "invalid model id"},
      {"-x", "-y", "invalid remote session id"},
  };
  for (const auto& c : cases) {
    PrintArgs args;
    auto got = args.sessionId("--resume", c.session).model("--model", c.model).prompt("p");
    ASSERT_FALSE(got) << c.session << " " << c.model;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(got.error().Kind(), base::ErrorKind::kInvalid);
  }
}

}  // namespace
}  // namespace quorvane::provider
