#include "server/tools/terminal.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "server/tools/texts.h"

namespace quorvane::server {
namespace {

TEST(TerminalTest, ParseStandaloneCD) {
  struct Case {
    const char* command;
    bool isCD;
    const char* target;
  } cases[] = {
      {"cd", true, ""},
      {"  cd  ", true, ""},
      {"cd sub", true, "sub"},
      {"cd \"My Dir\"", true, "My Dir"},
      {"cd 'x'", true, "x"},
      {"cd /abs/Path", true, "/abs/Path"},
      {"Cd sub", true, "sub"},  // "cd " is matched in any case, the target keeps its case
      {"CD", false, ""},
      {"cd..", false, ""},
      {"cd\tsub", false, ""},
      {"cd sub && ls", false, ""},
      {"cd a | b", false, ""},
      {"cd a; ls", false, ""},
      {"cd a\nls", false, ""},
      {"cdx", false, ""},
      {"ls", false, ""},
  };
  for (const auto& c : cases) {
    auto [target, isCD] = parseStandaloneCD(c.command);
    EXPECT_EQ(isCD, c.isCD) << c.command;
    EXPECT_EQ(target, c.target) << c.command;
  }
}

// A character cut between two reads reaches the device whole; bytes that are not UTF-8 at all
// are never held back.
TEST(TerminalTest, Utf8CarryKeepsCharactersWhole) {
  const std::string zh = "中";     // 3 bytes
  const std::string emoji = "😀";  // 4 bytes
  Utf8Carry c;
  EXPECT_EQ(c.take("ab" + zh.substr(0, 1)), "ab");
  EXPECT_EQ(c.take(zh.substr(1, 1)), "");
  EXPECT_EQ(c.take(zh.substr(2) + "x" + emoji.substr(0, 3)), zh + "x");
  EXPECT_EQ(c.take(emoji.substr(3)), emoji);
  EXPECT_EQ(c.take("plain\xff"), "plain\xff");
  EXPECT_EQ(c.take("\x80\x80"), "\x80\x80");
  EXPECT_EQ(c.take("end\xe4"), "end");
  EXPECT_EQ(c.rest(), "\xe4");
  EXPECT_EQ(c.rest(), "");
}

TEST(TerminalTest, EventOmitsEmptyFields) {
  EXPECT_EQ(base::EncodeJson(terminalEvent("cwd", {}, "/w")), R"({"type":"cwd","cwd":"/w"})");
  EXPECT_EQ(base::EncodeJson(terminalEvent("exit", {}, "/w", 0)), R"({"type":"exit","cwd":"/w"})");
  EXPECT_EQ(base::EncodeJson(terminalEvent("exit", {}, "/w", 3)),
            R"({"type":"exit","cwd":"/w","code":3})");
  EXPECT_EQ(base::EncodeJson(terminalEvent("stdout", "a<b")), R"({"type":"stdout","text":"a\u003cb"})");
}

// The direct writer of output events must give exactly the general JSON writer's bytes: every
// escape, every well-formed character, and whatever replacement the general writer makes of
// bytes that are not UTF-8.
TEST(TerminalTest, EventTextMatchesTheGeneralWriterByteForByte) {
  std::vector<std::string> texts = {
      "plain output\n", "tab\tcr\rff\fbs\bnul", std::string("\0nul\x01\x1f\x7f", 6),
      "quote\" back\\ slash/", "<tag> & amp", "中文 😀 é", "\xef\xbf\xbd",
      "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80 beyond", "\xc0\xaf overlong",
      "\xe0\x80\xaf overlong", "\xf0\x8f\xbf\xbf overlong", "cut \xe4\xb8", "cut \xf0\x9f\x98",
      "\x80 lone", "\xff\xfe", "ok \xe4\xb8\xad then \xff", std::string(5000, 'x') + "\xe4"};
  for (int c = 0; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "a");
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "<", "\"", "\\", "\n", "\x01", "中", "😀", "\xe4", "\x80", "\xff", "\xed\x9f\xbf"};
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    for (int k = static_cast<int>(rng() % 24); k > 0; --k) t += pieces[rng() % std::size(pieces)];
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    ASSERT_EQ(terminalEventJSON("stdout", t), base::EncodeJson(terminalEvent("stdout", t))) << t;
    ASSERT_EQ(terminalEventJSON("exit", {}, t, -3), base::EncodeJson(terminalEvent("exit", {}, t, -3)))
        << t;
  }
  EXPECT_EQ(terminalEventJSON("cwd", {}, "/w"), R"({"type":"cwd","cwd":"/w"})");
  EXPECT_EQ(terminalEventJSON("exit", {}, "/w", 0), R"({"type":"exit","cwd":"/w"})");
}

TEST(TerminalTest, ShellCommand) {
  procutil::Command c = buildShellCommand(nullptr, "echo hi", "/tmp", nullptr, nullptr);
  EXPECT_EQ(c.program, "bash");
  EXPECT_THAT(c.args, ::testing::ElementsAre("--noprofile", "--norc", "-c", "echo hi"));
  EXPECT_EQ(c.dir, "/tmp");
  EXPECT_FALSE(c.pipeStdin);
  EXPECT_THAT(c.env, ::testing::Contains(std::make_pair(std::string("LANG"), std::string("C.UTF-8"))));
  EXPECT_TRUE(static_cast<bool>(c.cancel));
  EXPECT_EQ(c.waitDelay, std::chrono::milliseconds(2000));
}

// A command's output arrives as its events' JSON, whole; the code tells how it ended, and a
// cancelled or timed-out command says so in a status event before the code is given.
TEST(TerminalTest, RunCommandStreamsItsOutputAndGivesHowItEnded) {
  struct Case {
    const char* name;
    const char* command;
    bool cancelOnOutput;  // cancel once the first output arrives
    base::Duration limit;
    int code;
    std::vector<std::string> chunks;
    std::vector<std::string> events;  // the events' JSON texts, in order
  };
  const Case cases[] = {
      {"exit code and both streams", "printf 'a\\n'; printf '\\xe4\\xb8' >&2; printf '\\xad' >&2; exit 3",
       false, std::chrono::seconds(30), 3,
       {R"({"type":"stdout","text":"a\n"})", R"({"type":"stderr","text":"中"})"}, {}},
      {"success", "true", false, std::chrono::seconds(30), 0, {}, {}},
      {"cancelled", "echo ready; exec sleep 30", true, std::chrono::seconds(30), 130,
       {R"({"type":"stdout","text":"ready\n"})"},
       {base::EncodeJson(terminalEvent("status", texts::kTerminalInterrupted))}},
      {"past its time", "exec sleep 30", false, std::chrono::milliseconds(300), 124, {},
       {base::EncodeJson(terminalEvent("status", texts::kTerminalTimedOut))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRuns runs;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), c.limit);
    base::Mutex mu;
    std::vector<std::string> chunks, events;
    const TerminalOutput out{[&](std::string_view json) {
                               {
                                 base::MutexLock lock(mu);
                                 chunks.emplace_back(json);
                               }
                               if (c.cancelOnOutput) cancel();
                             },
                             [&](const base::Json& ev) {
                               base::MutexLock lock(mu);
                               events.push_back(base::EncodeJson(ev));
                             }};
    auto code = runs.runCommand(ctx, c.command, "/tmp", out);
    cancel();
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(*code, c.code);
    base::MutexLock lock(mu);
    EXPECT_THAT(chunks, ::testing::UnorderedElementsAreArray(c.chunks));
    EXPECT_EQ(events, c.events);
  }
}

// Shutdown cancels every running command, with a run id or without, and every later one as it
// registers; it waits until they have unregistered (their streams' last events are written by
// then), and no longer than its limit.
TEST(TerminalTest, ShutdownEndsEveryCommandAndWaitsForTheirEnd) {
  TerminalRuns runs;
  std::atomic<int> cancelled{0};
  auto counting = [&cancelled] { return [&cancelled] { ++cancelled; }; };
  const uint64_t named = runs.registerRun("r1", counting());
  const uint64_t unnamed = runs.registerRun("", counting());
  std::thread ending([&] {
    // Each command ends once it was cancelled, as the route does.
    while (cancelled.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    runs.unregisterRun("r1", named);
    runs.unregisterRun("", unnamed);
  });
  EXPECT_EQ(runs.shutdown(std::chrono::seconds(30)), 0u);
  ending.join();
  EXPECT_EQ(cancelled.load(), 2);

  const uint64_t late = runs.registerRun("r2", counting());
  EXPECT_EQ(cancelled.load(), 3) << "a command registered after shutdown is cancelled at once";
  EXPECT_EQ(runs.shutdown(std::chrono::milliseconds(20)), 1u) << "it has not ended yet";
  runs.unregisterRun("r2", late);
  EXPECT_FALSE(runs.cancelRun("r2"));
}

}  // namespace
}  // namespace quorvane::server
