#include "discovery/dsh_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "discovery/dsh_parse.h"
#include "discovery/dsh_zstd.h"
#include "testing/temp_dir.h"

namespace quorvane::discovery {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("dsh_test") {}
};

// One frame, as a single call writes it (content size in the header).
std::string zstdFrame(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// One frame as a stream writes it: no content size, a checksum, blocks as the input comes.
std::string zstdStreamed(std::string_view data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  for (size_t at = 0; at <= data.size(); at += 1000) {
    const std::string_view piece = data.substr(at, 1000);
    const bool last = at + 1000 >= data.size();
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_flush);
      EXPECT_FALSE(ZSTD_isError(left));
      out.append(buf.data(), o.pos);
      if (left == 0 && in.pos == in.size) break;
    }
    if (last) break;
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

void writeFile(const std::string& path, std::string_view bytes, bool append = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void setMtime(const std::string& path, base::TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

base::TimePoint ms(int64_t v) { return base::FromUnixMillis(v); }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string userLine(std::string_view text, int64_t time = 0, std::string_view id = "") {
  std::string line = R"({"type":"user/message")";
  if (time > 0) line += ",\"time\":" + std::to_string(time);
  line += R"(,"data":{"id":")" + std::string(id) + R"(","content":[{"type":"text","text":")" +
          std::string(text) + R"("}]}})";
  return line;
}

std::string answerLine(std::string_view text, int64_t time = 0) {
  std::string line = R"({"type":"assistant/message")";
  if (time > 0) line += ",\"time\":" + std::to_string(time);
  line += R"(,"data":{"message":{"content":[{"type":"output_text","text":")" + std::string(text) +
          R"("}]}}})";
  return line;
}

// The state after `lines`, read with messages, from a file changed at `start`.
DshFileState readLines(const std::vector<std::string>& lines, int64_t start = 1000) {
  DshFileState st;
  st.wantMessages = true;
  st.sessionId = "folder";
  st.updatedAt = base::ZonedTime(ms(start));
  for (const auto& l : lines) parseDshLine(st, l);
  return st;
}

TEST(DshParseTest, TitleComesFromTitleEventsThenFirstUserLineThenDefault) {
  const std::string seventy(70, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"last non-blank title event",
       {R"({"type":"session/title","data":{"title":" first "}})", userLine("hello"),
        R"({"type":"session/title","data":{"title":" second "}})",
        R"({"type":"session/title","data":{"title":"   "}})"},
       "second"},
      {"first line of the first user message",
       {userLine("  line one\\nline two"), userLine("later")}, "line one"},
      {"system and approval messages are not the user's text",
       {R"({"type":"user/message","data":{"content":[{"text":"sys"}],"source":{"kind":"system"}}})",
        R"({"type":"user/message","data":{"content":[{"text":"ok"}],"source":{"kind":"user-approval"}}})"},
       "DeepSeek 会话"},
      {"parts of other types carry no text",
       {R"({"type":"user/message","data":{"content":[{"type":"image","text":"img"},{"type":"text","text":" "}]}})"},
       "DeepSeek 会话"},
      {"nothing at all", {}, "DeepSeek 会话"},
      {"a long title is cut to 64 code points", {userLine(seventy)}, std::string(64, 'x') + "..."},
  };
  for (const Case& c : cases) {
    const SessionSummary s = dshSummary(readLines(c.lines));
    EXPECT_EQ(s.Title, c.title) << c.what;
  }
  // A system message makes no message either.
  EXPECT_TRUE(readLines(cases[2].lines).messages.empty());
}

TEST(DshParseTest, MessagesShareOneCounterAndTakeTheLatestTimeWithoutTheirOwn) {
  const DshFileState st = readLines({
      R"({"type":"session","id":"abc","cwd":"/work/proj/","createdAt":5000})",
      userLine("q1"),                   // no time: the session's time so far (createdAt)
      answerLine("a1", 9000),           // its own time
      userLine("q2", 0, "own-id"),      // keeps its id, still counts
      answerLine("a2"),                 // the latest time met: 9000
      R"({"type":"tool/call","time":12000})",  // other events only raise the time
      answerLine(" "),                  // empty text: no message, no count
      answerLine("a3"),
  });
  ASSERT_EQ(st.messages.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"dsh_u_1", "user"}, {"dsh_a_2", "assistant"}, {"own-id", "user"},
      {"dsh_a_4", "assistant"}, {"dsh_a_5", "assistant"}};
  const std::vector<int64_t> times = {5000, 9000, 9000, 9000, 12000};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(st.messages[i].ID, want[i].first);
    EXPECT_EQ(st.messages[i].Role, want[i].second);
    EXPECT_EQ(st.messages[i].CreatedAt, base::ZonedTime(ms(times[i]))) << i;
  }
  EXPECT_EQ(st.messages[0].Content, "q1");
  const SessionSummary s = dshSummary(st);
  EXPECT_EQ(s.ID, "dsh_abc");
  EXPECT_EQ(s.RemoteSessionID, "abc");
  EXPECT_EQ(s.ProviderID, "dsh");
  EXPECT_EQ(s.Source, "dsh");
  EXPECT_EQ(s.Workdir, "/work/proj/");
  EXPECT_EQ(s.ProjectName, "proj");
  EXPECT_EQ(s.UpdatedAt, base::ZonedTime(ms(12000)));
  EXPECT_FALSE(s.Running);

  // The file's change time counts when it is later than every event.
  const DshFileState late = readLines({userLine("q", 0), answerLine("a", 2000)}, 50000);
  EXPECT_EQ(late.messages[0].CreatedAt, base::ZonedTime(ms(50000)));
  EXPECT_EQ(late.messages[1].CreatedAt, base::ZonedTime(ms(2000)));
  EXPECT_EQ(dshSummary(late).UpdatedAt, base::ZonedTime(ms(50000)));
  EXPECT_EQ(dshSummary(late).ProjectName, "DeepSeek");
}

TEST(DshParseTest, LinesThatDoNotReadChangeNothingAndBadPayloadsOnlyRaiseTheTime) {
  const std::vector<std::string> unread = {
      "not json",
      R"(["type","session"])",
      R"({"type":"session","id":"x","time":7000.5})",           // fractional time
      R"({"type":"session","id":7,"time":7000})",               // id of another type
      R"({"type":"session","id":"x","delegationDepth":"1"})",   // depth as text
      R"({"type":"session/title","time":1e4,"data":{"title":"t"}})",
  };
  const DshFileState st = readLines(unread);
  EXPECT_EQ(st.sessionId, "folder");
  EXPECT_FALSE(st.skip);
  EXPECT_TRUE(st.title.empty());
  EXPECT_EQ(st.updatedAt, base::ZonedTime(ms(1000)));

  const std::vector<std::string> badPayloads = {
      R"({"type":"user/message","time":3000,"data":{"content":"plain text"}})",
      R"({"type":"user/message","time":4000,"data":{"content":[{"type":"text","text":5}]}})",
      R"({"type":"session/title","time":5000,"data":{"title":["t"]}})",
      R"({"type":"model/selection","time":6000,"data":{"model":"m","reasoningEffort":2}})",
      R"({"type":"assistant/message","time":8000,"data":{"message":"hi"}})",
  };
  const DshFileState bad = readLines(badPayloads);
  EXPECT_TRUE(bad.messages.empty());
  EXPECT_TRUE(bad.firstUserLine.empty());
  EXPECT_TRUE(bad.title.empty());
  EXPECT_TRUE(bad.model.empty());
  EXPECT_EQ(bad.updatedAt, base::ZonedTime(ms(8000)));

  // Times beyond what a nanosecond clock holds are passed over rather than wrapped around.
  const DshFileState huge = readLines({R"({"type":"x","time":9223372036854775807})"});
  EXPECT_EQ(huge.updatedAt, base::ZonedTime(ms(1000)));
}

TEST(DshParseTest, ModelsAndDelegatedSessions) {
  const DshFileState st = readLines({
      R"({"type":"model/selection","data":{"model":" deepseek-a ","reasoningEffort":"high"}})",
      R"({"type":"model/selection","data":{"model":"  "}})",
  });
  EXPECT_EQ(dshSummary(st).Model, "deepseek-a");

  DshFileState sub = readLines({R"({"type":"session","id":"s","delegationDepth":1})"});
  EXPECT_TRUE(sub.skip);
  DshFileState top = readLines({R"({"type":"session","id":"s","delegationDepth":0})"});
  EXPECT_FALSE(top.skip);
  EXPECT_EQ(top.sessionId, "s");
}

// What the decoder gives for compressed data laid out in different ways.
TEST(DshZstdTest, FramesJoinIntoOneStreamAndDamageKeepsWhatCameBefore) {
  std::string big;
  for (int i = 0; i < 6000; ++i) big += "{\"n\":" + std::to_string(i * 7919 % 100003) + "}\n";
  const std::string a = "line one\nline ", b = "two\nline three";
  struct Case {
    const char* what;
    std::string bytes;
    size_t minLines, maxLines;
  };
  std::string cut = zstdStreamed(big);
  cut.resize(cut.size() / 2);
  const std::vector<Case> cases = {
      {"one frame", zstdFrame(a + b), 3, 3},
      {"two frames joined, a line across them", zstdFrame(a) + zstdFrame(b), 3, 3},
      {"a streamed frame with checksum", zstdStreamed(a + b), 3, 3},
      {"garbage after a frame", zstdFrame(a + b + "\n") + "garbage", 3, 3},
      {"not compressed at all", "plain text\n", 0, 0},
      {"empty", "", 0, 0},
      {"cut short in the middle of a frame", cut, 1, 5999},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    auto dec = ZstdLineDecoder::Create(0, [&](const Line& l) {
      got.emplace_back(l.text);
      return true;
    });
    ASSERT_TRUE(dec) << c.what;
    // Fed in small pieces, as a file is read.
    for (size_t at = 0; at < c.bytes.size(); at += 7) {
      if (!(*dec)->Feed(std::string_view(c.bytes).substr(at, 7))) break;
    }
    (*dec)->Finish();
    EXPECT_GE(got.size(), c.minLines) << c.what;
    EXPECT_LE(got.size(), c.maxLines) << c.what;
    if (c.maxLines == 3) {
      EXPECT_EQ(got, (std::vector<std::string>{"line one", "line two", "line three"})) << c.what;
    }
  }
}

// A log file below a root, and the index over the root.
class DshIndexTest : public ::testing::Test {
 protected:
  std::string log(const std::string& folder) const {
    return root_.path() + "/" + folder + "/session.v4.jsonl.zstd";
  }
  void writeLog(const std::string& folder, const std::vector<std::string>& lines,
                int64_t mtimeMs = 1000) {
    writeFile(log(folder), zstdFrame(join(lines)));
    setMtime(log(folder), ms(mtimeMs));
  }
  std::vector<std::string> ids(const std::vector<SessionSummary>& rows) const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }

  TempDir root_;
  DshIndex index_{root_.path()};
};

TEST_F(DshIndexTest, ListsLogsNewestFirstWithinTheWalkDepth) {
  writeLog("a", {R"({"type":"session","id":"sa","time":3000})", userLine("from a")});
  writeLog("b", {userLine("from b", 5000)});
  writeLog("c", {R"({"type":"session","id":"sub","delegationDepth":2})", userLine("sub")});
  // Any case of the name; six levels down is read, seven is not.
  writeFile(root_.path() + "/d/SESSION.V4.JSONL.ZSTD", zstdFrame(userLine("caps", 4000) + "\n"));
  setMtime(root_.path() + "/d/SESSION.V4.JSONL.ZSTD", ms(1000));
  writeLog("1/2/3/4/5/6", {userLine("six", 2000)});
  writeLog("1/2/3/4/5/6/7", {userLine("seven", 9000)});
  writeFile(root_.path() + "/e/session.jsonl", join({userLine("other name", 9000)}));
  fs::create_directories(root_.path() + "/f");
  ASSERT_EQ(::mkfifo(log("f").c_str(), 0600), 0);  // would hang a blocking open

  const auto rows = index_.List(0);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"dsh_b", "dsh_d", "dsh_sa", "dsh_6"}));
  EXPECT_EQ(rows[0].Title, "from b");
  EXPECT_EQ(rows[2].RemoteSessionID, "sa");
  EXPECT_EQ(ids(index_.List(2)), (std::vector<std::string>{"dsh_b", "dsh_d"}));

  auto sub = index_.Load("sub");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Message(), "dsh session not found: sub");
  EXPECT_TRUE(DshIndex(root_.path() + "/missing").List(0).empty());
  EXPECT_TRUE(DshIndex("").List(0).empty());
}

TEST_F(DshIndexTest, UnchangedLogsAreNotReadAgain) {
  writeLog("a", {userLine("cached title")}, 7000);
  writeLog("sub", {R"({"type":"session","delegationDepth":1})"}, 7000);
  ASSERT_EQ(index_.List(0).size(), 1u);

  // Same size and change time: the stored rows stand, even for contents that now read otherwise
  // (bytes that are no Zstandard data would give an untitled row of their own).
  for (const char* folder : {"a", "sub"}) {
    writeFile(log(folder), std::string(fs::file_size(log(folder)), 'z'));
    setMtime(log(folder), ms(7000));
  }
  auto rows = index_.List(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Title, "cached title");

  // A new change time reads both again.
  setMtime(log("a"), ms(8000));
  setMtime(log("sub"), ms(8000));
  rows = index_.List(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Title, "DeepSeek 会话");
  EXPECT_EQ(rows[1].Title, "DeepSeek 会话");
}

TEST_F(DshIndexTest, AGrowingLogIsReadAgainWithItsNewFrames) {
  writeLog("g", {R"({"type":"session","id":"grow","cwd":"/p/app"})", userLine("first", 2000),
                 answerLine("one", 3000)});
  auto rows = index_.List(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UpdatedAt, base::ZonedTime(ms(3000)));

  // The agent appends a frame per write.
  writeFile(log("g"),
            zstdFrame(join({R"({"type":"session/title","data":{"title":"Named later"}})",
                            userLine("second", 4000), answerLine("two", 5000)})),
            true);
  setMtime(log("g"), ms(1000));
  rows = index_.List(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Title, "Named later");
  EXPECT_EQ(rows[0].UpdatedAt, base::ZonedTime(ms(5000)));

  auto d = index_.Load("grow");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ID, "dsh_grow");
  EXPECT_EQ(d->ProjectName, "app");
  ASSERT_EQ(d->Messages.size(), 4u);
  EXPECT_EQ(d->Messages[3].ID, "dsh_a_4");
  EXPECT_EQ(d->Messages[3].Content, "two");
  EXPECT_EQ(d->TotalMessages, 0);
  EXPECT_FALSE(d->HasMore);
}

TEST_F(DshIndexTest, LoadFindsSessionsByTheirIdAndRefusesOthers) {
  writeLog("folder-name", {R"({"type":"session","id":"event-id"})", userLine("q"), answerLine("a")});
  writeLog("plain", {userLine("p")});

  // Found without an earlier listing: the first miss lists every log.
  auto d = index_.Load("event-id");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->RemoteSessionID, "event-id");
  ASSERT_EQ(d->Messages.size(), 2u);
  EXPECT_EQ(d->Messages[0].ID, "dsh_u_1");
  EXPECT_EQ(d->Messages[1].ID, "dsh_a_2");
  EXPECT_TRUE(index_.Load("plain"));

  auto missing = index_.Load("folder-name");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "dsh session not found: folder-name");
  for (const char* bad : {"", "..", "a/b"}) {
    auto r = index_.Load(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid session id") << bad;
  }

  // A log that vanished after the listing fails on opening; one that turned into a delegated
  // sub-session is not found.
  fs::remove(log("plain"));
  EXPECT_FALSE(index_.Load("plain"));
  writeLog("folder-name", {R"({"type":"session","id":"event-id","delegationDepth":1})"});
  auto sub = index_.Load("event-id");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Message(), "dsh session not found: event-id");
}

// A log past the bound is neither opened nor paged, but its keys (what a turn needs to continue
// it) are read as the listing reads them, no message kept; a log within it gives Load's keys.
TEST_F(DshIndexTest, ALogPastTheBoundIsDescribedThoughNotOpened) {
  std::string data = join({R"({"type":"session","id":"big","cwd":"/w/big"})", userLine("first question"),
                           R"({"type":"model/selection","data":{"model":"ds-test"}})"});
  const std::string answer = answerLine(std::string(4000, 'x')) + "\n";
  while (data.size() <= static_cast<size_t>(kHistoryReadLimit)) data += answer;
  writeFile(log("big"), zstdFrame(data));
  data = {};
  writeLog("small", {R"({"type":"session","id":"small","cwd":"/w/small"})", userLine("hello"),
                     answerLine("hi")});

  for (const char* id : {"big", "small"}) {
    SCOPED_TRACE(id);
    auto keys = index_.Describe(id);
    ASSERT_TRUE(keys) << keys.error().Message();
    EXPECT_TRUE(keys->Messages.empty());
    EXPECT_EQ(keys->ID, std::string("dsh_") + id);
    EXPECT_EQ(keys->RemoteSessionID, id);
    EXPECT_EQ(keys->Workdir, std::string("/w/") + id);
    EXPECT_EQ(keys->ProviderID, "dsh");
    auto whole = index_.Load(id);
    if (std::string_view(id) == "small") {
      ASSERT_TRUE(whole) << whole.error().Message();
      EXPECT_EQ(whole->Messages.size(), 2u);
      EXPECT_EQ(static_cast<const SessionSummary&>(*keys).ToJson().dump(),
                static_cast<const SessionSummary&>(*whole).ToJson().dump());
      continue;
    }
    EXPECT_EQ(keys->Title, "first question");
    EXPECT_EQ(keys->Model, "ds-test");
    ASSERT_FALSE(whole);
    EXPECT_TRUE(whole.error().Is(base::ErrorKind::kTooLarge));
    auto page = index_.LoadPage(id, PageWindow{std::nullopt, 30});
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().Is(base::ErrorKind::kTooLarge));
  }
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"nobody", "dsh session not found: nobody"}, {"../big", "invalid session id"}}) {
    auto r = index_.Describe(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Message(), want);
  }
}

// A paged opening goes through the whole log but keeps only the page; the ids and paging fields
// are those of the whole session cut to the page.
TEST_F(DshIndexTest, APageKeepsOnlyItsMessages) {
  std::vector<std::string> lines = {R"({"type":"session","id":"paged"})"};
  for (int i = 1; i <= 40; ++i) {
    lines.push_back(userLine("q" + std::to_string(i)));
    lines.push_back(answerLine("a" + std::to_string(i)));
  }
  writeLog("p", lines);
  auto whole = index_.Load("paged");
  ASSERT_TRUE(whole) << whole.error().Message();
  struct Case {
    std::optional<int64_t> before, limit;
  } cases[] = {{std::nullopt, 30}, {50, 30}, {10, 30}, {std::nullopt, std::nullopt}, {79, 1}, {200, 2}};
  for (const auto& c : cases) {
    const PageWindow window{c.before, c.limit};
    SessionDetail want = *whole;
    CutToPage(want, window);
    auto page = index_.LoadPage("paged", window);
    ASSERT_TRUE(page) << page.error().Message();
    std::vector<std::string> got, wanted;
    for (const auto& m : page->Messages) got.push_back(m.ID + " " + m.Content);
    for (const auto& m : want.Messages) wanted.push_back(m.ID + " " + m.Content);
    EXPECT_EQ(got, wanted) << c.before.value_or(-1) << "/" << c.limit.value_or(-1);
    EXPECT_EQ(page->TotalMessages, 80);
    EXPECT_EQ(page->StartIndex, want.StartIndex);
    EXPECT_EQ(page->HasMore, want.HasMore);
    EXPECT_EQ(page->Title, whole->Title);
  }
}

// A log that expands past the bound: a listing reads up to the bound and lists what it read,
// an opening fails with the bound's error before it parses a line.
TEST(DshFileTest, ALogThatExpandsPastTheBoundIsListedButNotOpened) {
  TempDir dir;
  const std::string path = dir.path() + "/big/session.v4.jsonl.zstd";
  std::string data = join({R"({"type":"session","id":"big"})", userLine("first question")});
  const std::string answer = answerLine(std::string(1000, 'x')) + "\n";
  size_t answers = 0;
  for (; data.size() < (1u << 20); ++answers) data += answer;
  writeFile(path, zstdFrame(data));

  DshReadOptions listing;
  listing.maxDecoded = 64 << 10;
  auto listed = parseDshFile(path, listing);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->summary.RemoteSessionID, "big");
  EXPECT_EQ(listed->summary.Title, "first question");

  for (bool paged : {false, true}) {
    DshReadOptions open = listing;
    open.wantMessages = true;
    if (paged) open.page = PageWindow{std::nullopt, 30};
    auto opened = parseDshFile(path, open);
    ASSERT_FALSE(opened) << paged;
    EXPECT_TRUE(opened.error().Is(base::ErrorKind::kTooLarge)) << opened.error().Message();
    EXPECT_TRUE(opened.error().Message().starts_with("session too large to open"));
  }
  DshReadOptions within;
  within.wantMessages = true;
  within.maxDecoded = int64_t{2} << 20;
  auto fits = parseDshFile(path, within);
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->messages.size(), answers + 1);
}

TEST(DshFileTest, OverlongAndDamagedLinesArePassedOverAndReadingGoesOn) {
  TempDir dir;
  const std::string path = dir.path() + "/s1/session.v4.jsonl.zstd";
  // A last line without "\n" is still read.
  const std::string frames = zstdFrame(join({userLine("before", 1000),
                                             userLine(std::string(5000, 'L')),
                                             userLine("after", 2000)}) +
                                       answerLine("last", 3000));
  writeFile(path, frames);

  auto r = parseDshFile(path, true, 1024);
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> texts;
  for (const auto& m : r->messages) texts.push_back(m.Content);
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "after", "last"}));
  EXPECT_EQ(r->summary.Title, "before");
  EXPECT_EQ(r->summary.RemoteSessionID, "s1");
  EXPECT_EQ(r->stat.size, static_cast<int64_t>(frames.size()));

  // Without the cap the long line is read.
  auto all = parseDshFile(path, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->messages.size(), 4u);

  // A cut inside the first of many blocks keeps the lines of the blocks before it.
  std::string many;
  for (int i = 1; i <= 3000; ++i) many += userLine("message number " + std::to_string(i * 7919)) + "\n";
  std::string streamed = zstdStreamed(many);
  streamed.resize(streamed.size() * 2 / 3);
  writeFile(path, streamed);
  auto cut = parseDshFile(path, true);
  ASSERT_TRUE(cut);
  ASSERT_GT(cut->messages.size(), 100u);
  ASSERT_LT(cut->messages.size(), 3000u);
  for (size_t i = 0; i < cut->messages.size(); ++i) {
    EXPECT_EQ(cut->messages[i].Content, "message number " + std::to_string((i + 1) * 7919));
  }

  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(parseDshFile(dir.path() + "/fifo", false));
  EXPECT_FALSE(parseDshFile(dir.path() + "/none", false));
}

// Sets or clears environment variables for one test and puts the old values back afterwards.
class DshDefaultDirTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const char* value) {
    if (std::none_of(saved_.begin(), saved_.end(), [&](const auto& p) { return p.first == name; })) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DshDefaultDirTest, TrimmedVariableElseHomeFolder) {
  Set("HOME", "/home/someone");
  Set("DSH_HOME", "  /opt/dsh home  ");
  EXPECT_EQ(DefaultDshSessionsDir(), "/opt/dsh home/sessions");
  EXPECT_EQ(NewDshIndex("  ")->rootDir(), "/opt/dsh home/sessions");
  EXPECT_EQ(NewDshIndex(" /given ")->rootDir(), " /given ");
  Set("DSH_HOME", "   ");
  EXPECT_EQ(DefaultDshSessionsDir(), "/home/someone/.dsh/sessions");
  Set("DSH_HOME", nullptr);
  EXPECT_EQ(NewDshIndex("")->rootDir(), "/home/someone/.dsh/sessions");
}

TEST_F(DshIndexTest, ListingsAndLoadsRunAtOnce) {
  for (int i = 0; i < 8; ++i) {
    writeLog("s" + std::to_string(i), {userLine("q" + std::to_string(i), 1000 + i), answerLine("a")});
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        if (t % 2 == 0) {
          if (index_.List(60).size() != 8) ++failures;
        } else {
          auto d = index_.Load("s" + std::to_string((t + round) % 8));
          if (!d || d->Messages.size() != 2) ++failures;
        }
        if (t == 1 && round == 5) {
          // Replaced whole, as an editor saves: a reader sees the old file or the new one.
          const std::string tmp = root_.path() + "/s0.tmp";
          writeFile(tmp, zstdFrame(join({userLine("changed", 3000), answerLine("a")})));
          fs::rename(tmp, log("s0"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(index_.List(1)[0].Title, "changed");
}

}  // namespace
}  // namespace quorvane::discovery
