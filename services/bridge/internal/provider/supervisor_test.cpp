#include "provider/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/timing.h"
#include "provider/line_reader.h"
#include "provider/tail_buffer.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;

TEST(TailBuffer, KeepsTheNewestBytes) {
  tailBuffer b;
  std::string big(3000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  b.Write(big);
  EXPECT_EQ(b.All(), big.substr(3000 - 2048));
  b.Write(std::string(100, 'Z'));
  EXPECT_EQ(b.All(), big.substr(3000 - 2048 + 100) + std::string(100, 'Z'));

  tailBuffer small(10);
  small.Write("abcdef");
  small.Write("ghijk");  // 11 together: the oldest byte goes
  EXPECT_EQ(small.All(), "bcdefghijk");

  tailBuffer text;
  // The last 400 bytes of the trimmed text start with blanks, which go too.
  text.Write(std::string(600, 'x') + "  " + std::string(398, 'y') + "  \n");
  EXPECT_EQ(text.String(), std::string(398, 'y'));
  tailBuffer blank;
  blank.Write(" \n\t ");
  EXPECT_EQ(blank.String(), "");
}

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

// A client whose calls are recorded.
class FakeClient : public SupervisedClient {
 public:
  FakeClient(std::string provider, bool running, int64_t pid)
      : provider_(std::move(provider)), running_(running), pid_(pid) {}
  std::string providerID() const override { return provider_; }
  std::pair<bool, int64_t> runningProcess() const override {
    std::lock_guard lock(mu_);
    return {running_, running_ ? pid_ : 0};
  }
  void shutdown() override {
    std::lock_guard lock(mu_);
    running_ = false;
    ++shutdowns_;
  }
  void reapIfIdle(base::Duration idle) override {
    std::lock_guard lock(mu_);
    ++reaps_;
    lastIdle_ = idle;
  }
  int shutdowns() const {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }
  int reaps() const {
    std::lock_guard lock(mu_);
    return reaps_;
  }
  base::Duration lastIdle() const {
    std::lock_guard lock(mu_);
    return lastIdle_;
  }

 private:
  const std::string provider_;
  mutable std::mutex mu_;  // guards the fields below
  bool running_;
  int64_t pid_;
  int shutdowns_ = 0;
  int reaps_ = 0;
  base::Duration lastIdle_{};
};

std::shared_ptr<FakeClient> add(const std::string& key, std::string provider, bool running,
                                int64_t pid) {
  auto made = std::make_shared<FakeClient>(std::move(provider), running, pid);
  auto got = getOrAddACPClient(key, [&] { return made; });
  EXPECT_EQ(got, made) << key;
  return made;
}

TEST(Supervisor, RuntimeStatusAndStoppingActOnEveryClientOfTheAgent) {
  auto normal = add("qv-agy|/bin/agy|d", "qv-agy", false, 0);
  auto readonly = add("qv-agy-ro|/bin/agy|d", "qv-agy", true, 4242);
  auto other = add("qv-other|/bin/x", "qv-other", true, 77);
  // The same key gives the client made first.
  EXPECT_EQ(getOrAddACPClient("qv-agy|/bin/agy|d",
                              [] { return std::make_shared<FakeClient>("x", true, 1); }),
            normal);

  EXPECT_EQ(acpRuntimeStatus("qv-agy"), (std::pair<bool, int64_t>{true, 4242}));
  EXPECT_EQ(acpRuntimeStatus("qv-nobody"), (std::pair<bool, int64_t>{false, 0}));

  EXPECT_TRUE(stopACPClientByProvider("qv-agy"));
  EXPECT_EQ(normal->shutdowns(), 1);
  EXPECT_EQ(readonly->shutdowns(), 1);
  EXPECT_EQ(other->shutdowns(), 0);
  EXPECT_EQ(acpRuntimeStatus("qv-agy"), (std::pair<bool, int64_t>{false, 0}));
  EXPECT_FALSE(stopACPClientByProvider("qv-agy"));
  EXPECT_FALSE(stopACPClientByProvider("qv-nobody"));
}

TEST(Supervisor, TicksReapIdleClientsAndCodexThreadsUntilStopped) {
  base::TimingTable saved = base::Timing();
  base::TimingTable t = saved;
  t.supervisorTick = base::Millis(20);
  base::SetTiming(t);
  auto client = add("qv-tick|/bin/t", "qv-tick", true, 9);
  std::atomic<int> codexReaps{0};
  std::atomic<int64_t> codexIdleMs{0};
  setCodexThreadReaper([&](base::Duration idle) {
    codexIdleMs = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
    ++codexReaps;
  });
  auto waitFor = [](auto pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
  };

  // Started twice, one stop ends the supervision: a second task would go on reaping.
  StartDaemons(nullptr);
  StartDaemons(nullptr);
  ASSERT_TRUE(waitFor([&] { return client->reaps() >= 3 && codexReaps >= 3; }));
  EXPECT_EQ(client->lastIdle(), std::chrono::minutes(15));
  EXPECT_EQ(codexIdleMs.load(), 5 * 60'000);
  stopDaemonSupervisors();
  std::this_thread::sleep_for(60ms);  // a tick under way may still finish
  const int settled = client->reaps();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(client->reaps(), settled);

  StartDaemons(nullptr);
  EXPECT_TRUE(waitFor([&] { return client->reaps() > settled; }));
  stopDaemonSupervisors();
  setCodexThreadReaper(nullptr);
  std::this_thread::sleep_for(60ms);
  base::SetTiming(saved);
}

}  // namespace
}  // namespace quorvane::provider
