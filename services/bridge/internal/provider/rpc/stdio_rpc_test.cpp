// The JSON-RPC core against real child processes: a scripted peer that answers by method.

#include "provider/rpc/stdio_rpc.h"

#include <cstring>
#include <cerrno>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/timing.h"
#include "provider/agents/agent_fixture_testing.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;

// Answers each request by its method. Starts with a banner and a blank line, as some agents do.
constexpr const char* kPeer = R"PEER(#!/bin/bash
echo "peer 1.0 listening on stdio"
echo ""
re_id='^\{"id":([0-9]+),'
re_method='"method":"([^"]*)"'
held=""
while IFS= read -r line; do
  [[ $line =~ $re_id ]] || continue
  id=${BASH_REMATCH[1]}
  [[ $line =~ $re_method ]] || continue
  case ${BASH_REMATCH[1]} in
    echo) printf '{"id":%s,"jsonrpc":"2.0","result":{"seen":%s}}\n' "$id" "$id" ;;
    fail) printf '{"error":{"code":-32601,"message":"Method not found"},"id":%s,"jsonrpc":"2.0"}\n' "$id" ;;
    hold) held=$id; printf '{"jsonrpc":"2.0","method":"held","params":{"id":%s}}\n' "$id" ;;
    release)
      printf '{"id":%s,"jsonrpc":"2.0","result":{"late":true}}\n' "$held"
      printf '{"id":%s,"jsonrpc":"2.0","result":{"released":%s}}\n' "$id" "$held" ;;
    exit) exit 3 ;;
    flood)
      for r in 1 2 3 4; do printf '{"id":"r%s","jsonrpc":"2.0","method":"ask","params":{}}\n' "$r"; done
      printf '{"id":%s,"jsonrpc":"2.0","result":{}}\n' "$id" ;;
    huge)
      printf '{"jsonrpc":"2.0","method":"small"}\n'
      printf '{"pad":"%s"}\n' "$(printf '%*s' 10000 '' | tr ' ' x)"
      exec sleep 60 ;;
    orphan) sleep 60 & echo $! > "$PIDFILE"; exit 0 ;;
  esac
done
)PEER";

// Takes one byte of its input, says so, then never reads again.
constexpr const char* kStaller = R"STALL(#!/bin/bash
read -r -n 1 c
printf '{"jsonrpc":"2.0","method":"stalled"}\n'
exec sleep 60
)STALL";

const std::string& scriptDir() {
  static const std::string dir = testing::FreshDir("stdio-rpc");
  return dir;
}

procutil::Command command(const char* name, const char* text,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
  procutil::Command cmd;
  cmd.program = testing::WriteScript(scriptDir() + "/" + name, text);
  cmd.env = std::move(env);
  return cmd;
}

// No text of its own for a runaway line: it reads as the closed connection.
const StdioRpc::Texts kTexts{"rpc-test", "test connection closed", "test stdin closed",
                             "test error", ""};

// What the handlers saw. Requests wait at a gate while it is shut.
struct Seen {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<RpcMessage> notes;
  std::vector<RpcMessage> asked;
  std::vector<RpcMessage> refused;
  std::vector<uint64_t> closed;
  bool gateOpen = true;

  void add(std::vector<RpcMessage> Seen::*list, RpcMessage&& msg) {
    {
      std::lock_guard lock(mu);
      (this->*list).push_back(std::move(msg));
    }
    cv.notify_all();
  }
  void setGate(bool open) {
    {
      std::lock_guard lock(mu);
      gateOpen = open;
    }
    cv.notify_all();
  }
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
  bool noted(const std::string& method) {
    return waitUntil([&] {
      return std::any_of(notes.begin(), notes.end(),
                         [&](const RpcMessage& m) { return m.method == method; });
    });
  }
  bool closedGeneration(uint64_t generation) {
    return waitUntil([&] {
      return std::find(closed.begin(), closed.end(), generation) != closed.end();
    });
  }
};

std::vector<std::string> idsOf(const std::vector<RpcMessage>& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id.is_string() ? m.id.get<std::string>() : "?");
  return ids;
}

base::Json object() { return base::Json::object(); }

class StdioRpcTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (rpc_) rpc_->reset();
    seen_->setGate(true);
    tasks_.Shutdown();
  }

  StdioRpc& make(size_t maxLine = kDefaultMaxRpcLine,
                 size_t maxPeerRequests = kDefaultMaxPeerRequests) {
    auto seen = seen_;
    StdioRpc::Handlers h;
    h.onNotification = [seen](RpcMessage&& m) { seen->add(&Seen::notes, std::move(m)); };
    h.onRequest = [seen](RpcMessage&& m) {
      seen->add(&Seen::asked, std::move(m));
      std::unique_lock lock(seen->mu);
      seen->cv.wait(lock, [&] { return seen->gateOpen; });
    };
    h.onRequestRefused = [seen](RpcMessage&& m) { seen->add(&Seen::refused, std::move(m)); };
    h.onClosed = [seen](uint64_t generation, const base::Error&) {
      {
        std::lock_guard lock(seen->mu);
        seen->closed.push_back(generation);
      }
      seen->cv.notify_all();
    };
    rpc_ = StdioRpc::Make(kTexts, std::move(h), tasks_, maxLine, maxPeerRequests);
    return *rpc_;
  }

  std::shared_ptr<RpcConnection> startPeer(
      std::vector<std::pair<std::string, std::string>> env = {}) {
    auto started = rpc_->start(command("peer.sh", kPeer, std::move(env)));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Message());
    return started ? *started : nullptr;
  }

  static void expectClosed(const base::Result<base::Json>& r, const std::string& text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), text);
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::kClosed);
  }

  const base::ContextPtr bg_ = base::Context::Background();
  base::TaskGroup tasks_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<StdioRpc> rpc_;
};

TEST_F(StdioRpcTest, IdsCountOnAcrossRestartsAndErrorRepliesKeepCodeAndMessage) {
  StdioRpc& rpc = make();
  auto first = startPeer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation(), 1u);
  EXPECT_EQ(rpc.runningProcess(), (std::pair<bool, int64_t>{true, first->pid()}));

  for (int want : {1, 2}) {
    auto r = rpc.call(bg_, "echo", object());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)["seen"], want);
  }
  auto failed = rpc.call(bg_, "fail", object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "test error (-32601): Method not found");
  EXPECT_EQ(rpc.nextId(), 4);
  EXPECT_TRUE(rpc.send({{"jsonrpc", "2.0"}, {"method", "note"}, {"params", object()}}));

  rpc.reset();
  EXPECT_EQ(rpc.current(), nullptr);
  EXPECT_EQ(rpc.runningProcess(), (std::pair<bool, int64_t>{false, 0}));
  expectClosed(rpc.call(bg_, "echo", object()), "test connection closed");  // takes id 5
  auto unsent = rpc.send({{"jsonrpc", "2.0"}, {"method", "note"}});
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(unsent.error().Message(), "test stdin closed");

  auto second = startPeer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation(), 2u);
  EXPECT_TRUE(rpc.isCurrent(2));
  EXPECT_FALSE(rpc.isCurrent(1));
  auto r = rpc.call(bg_, "echo", object());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)["seen"], 6);
}

TEST_F(StdioRpcTest, AReplyAfterTheCallerGaveUpIsDropped) {
  StdioRpc& rpc = make();
  ASSERT_TRUE(startPeer());
  auto [ctx, cancel] = base::Context::WithCancel(bg_);
  base::Result<base::Json> held;
  std::thread caller([&, ctx = ctx] { held = rpc.call(ctx, "hold", object()); });
  ASSERT_TRUE(seen_->noted("held"));
  cancel();
  caller.join();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Kind(), base::ErrorKind::kCanceled);

  // The peer answers the abandoned id first; only the current call's own reply counts.
  auto released = rpc.call(bg_, "release", object());
  ASSERT_TRUE(released.has_value()) << released.error().Message();
  EXPECT_EQ(base::EncodeJson(*released), R"({"released":1})");
  auto r = rpc.call(bg_, "echo", object());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)["seen"], 3);
}

TEST_F(StdioRpcTest, AnExitWhileACallWaitsFailsTheCallAndReportsItsGeneration) {
  StdioRpc& rpc = make();
  auto conn = startPeer();
  ASSERT_TRUE(conn);
  expectClosed(rpc.call(bg_, "exit", object()), "test connection closed");
  ASSERT_TRUE(seen_->closedGeneration(conn->generation()));
  EXPECT_TRUE(conn->waitExited(10s));

  // Until its owner resets it, the ended connection refuses calls at once.
  EXPECT_TRUE(rpc.isCurrent(conn->generation()));
  expectClosed(rpc.call(bg_, "echo", object()), "test connection closed");

  rpc.reset();
  ASSERT_TRUE(startPeer());
  auto r = rpc.call(bg_, "echo", object());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)["seen"], 3);
}

TEST_F(StdioRpcTest, TheEndOfAnOldProcessLeavesTheNewerOneAlone) {
  StdioRpc& rpc = make();
  auto old = startPeer();
  auto cur = startPeer();
  ASSERT_TRUE(old && cur);
  ASSERT_TRUE(rpc.isCurrent(cur->generation()));

  base::Result<base::Json> held;
  std::thread caller([&] { held = rpc.call(bg_, "hold", object()); });
  ASSERT_TRUE(seen_->waitUntil([&] {
    return std::any_of(seen_->notes.begin(), seen_->notes.end(), [&](const RpcMessage& m) {
      return m.method == "held" && m.generation == cur->generation();
    });
  }));
  // The old process may already be gone and reaped on a loaded machine; either way it ends.
  const int killed = kill(old->pid(), SIGKILL);
  EXPECT_TRUE(killed == 0 || errno == ESRCH) << std::strerror(errno);
  EXPECT_TRUE(seen_->closedGeneration(old->generation()));

  // The newer process's waiting call is still matched with its reply.
  auto released = rpc.call(bg_, "release", object());
  caller.join();
  ASSERT_TRUE(released.has_value()) << released.error().Message();
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  EXPECT_EQ(base::EncodeJson(*held), R"({"late":true})");
  EXPECT_TRUE(rpc.isCurrent(cur->generation()));
  EXPECT_EQ(rpc.runningProcess().second, cur->pid());
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_EQ(seen_->closed, std::vector<uint64_t>{old->generation()});
  }
  // A reply meant for the old process is not written to the new one.
  auto stale = rpc.sendTo(old->generation(), {{"id", 1}, {"jsonrpc", "2.0"}, {"result", object()}});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Message(), "test stdin closed");
  EXPECT_TRUE(rpc.sendTo(cur->generation(), {{"jsonrpc", "2.0"}, {"method", "note"}}));
}

TEST_F(StdioRpcTest, ALineOverTheBoundEndsTheConnection) {
  StdioRpc& rpc = make(4096);
  auto conn = startPeer();
  ASSERT_TRUE(conn);
  // The peer stays alive after the long line: the connection must not wait for it.
  auto [ctx, cancel] = base::Context::WithTimeout(bg_, 20s);
  expectClosed(rpc.call(ctx, "huge", object()), "test connection closed");
  cancel();
  EXPECT_TRUE(seen_->noted("small"));
  EXPECT_TRUE(seen_->closedGeneration(conn->generation()));
  EXPECT_TRUE(conn->waitExited(10s));
}

// Restores the timing table on the way out.
struct TimingScope {
  base::TimingTable saved = base::Timing();
  ~TimingScope() { base::SetTiming(saved); }
};

TEST_F(StdioRpcTest, AGrandchildHoldingTheOutputDoesNotKeepTheConnectionOpen) {
  TimingScope restore;
  base::TimingTable fast = base::Timing();
  fast.processWaitDelay = base::Millis(100);
  base::SetTiming(fast);

  StdioRpc& rpc = make();
  const std::string pidFile = scriptDir() + "/grandchild.pid";
  auto conn = startPeer({{"PIDFILE", pidFile}});
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::Context::WithTimeout(bg_, 20s);
  const auto began = std::chrono::steady_clock::now();
  auto r = rpc.call(ctx, "orphan", object());
  const auto took = std::chrono::steady_clock::now() - began;
  cancel();
  if (const int pid = std::atoi(testing::Slurp(pidFile).c_str()); pid > 0) kill(pid, SIGKILL);

  expectClosed(r, "test connection closed");
  // Well short of the call's own 20 s limit, with room for a busy machine.
  EXPECT_LT(took, 10s) << "the shortened wait delay was not what ended the connection";
  EXPECT_TRUE(seen_->closedGeneration(conn->generation()));
}

TEST_F(StdioRpcTest, ResetReturnsWhileAWriteIsBlockedOnAPeerThatStoppedReading) {
  StdioRpc& rpc = make();
  auto started = rpc.start(command("staller.sh", kStaller));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto conn = *started;

  // Far more than a pipe holds: the write is still under way when the peer reports its byte.
  base::Status wrote;
  std::thread writer([&] {
    wrote = rpc.send({{"jsonrpc", "2.0"},
                      {"method", "big"},
                      {"params", {{"blob", std::string(size_t{1} << 20, 'x')}}}});
  });
  ASSERT_TRUE(seen_->noted("stalled"));

  auto reset = std::async(std::launch::async, [&] { rpc.reset(); });
  const bool prompt = reset.wait_for(10s) == std::future_status::ready;
  if (!prompt) kill(conn->pid(), SIGKILL);  // let the test end
  EXPECT_TRUE(prompt) << "reset waited for the blocked write";
  reset.wait();
  writer.join();
  EXPECT_FALSE(wrote.has_value());
  EXPECT_TRUE(conn->waitExited(10s));
  EXPECT_TRUE(seen_->closedGeneration(conn->generation()));
}

TEST_F(StdioRpcTest, CallsBlockedOnAPeerThatStoppedReadingEndWithTheirContexts) {
  StdioRpc& rpc = make();
  auto started = rpc.start(command("staller.sh", kStaller));
  ASSERT_TRUE(started.has_value()) << started.error().Message();

  struct Caller {
    std::pair<base::ContextPtr, base::CancelFunc> ctx;
    StdioRpc::CallTrace trace;
    std::future<base::Result<base::Json>> result;
  };
  const auto callWith = [&](Caller& c, std::string blob) {
    c.ctx = base::Context::WithCancel(bg_);
    c.result = std::async(std::launch::async, [&rpc, &c, blob = std::move(blob)] {
      return rpc.call(c.ctx.first, "big", {{"blob", blob}}, &c.trace);
    });
  };
  // The first one's write is under way when the peer reports its byte; the second waits behind.
  Caller writing;
  callWith(writing, std::string(size_t{1} << 20, 'x'));
  ASSERT_TRUE(seen_->noted("stalled"));
  Caller queued;
  callWith(queued, "small");
  EXPECT_EQ(queued.result.wait_for(200ms), std::future_status::timeout);

  for (Caller* c : {&queued, &writing}) {
    c->ctx.second();
    ASSERT_EQ(c->result.wait_for(10s), std::future_status::ready) << "a cancelled call waited on";
    auto r = c->result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::kCanceled);
  }
  // Only the line under way may have reached the peer; the connection stays.
  EXPECT_FALSE(queued.trace.sent);
  EXPECT_TRUE(writing.trace.sent);
  EXPECT_TRUE(rpc.runningProcess().first);
}

TEST_F(StdioRpcTest, PeerRequestsBeyondTheBoundAreRefusedAtOnce) {
  StdioRpc& rpc = make(kDefaultMaxRpcLine, 2);
  auto conn = startPeer();
  ASSERT_TRUE(conn);
  const auto tasksIdle = tasks_.Running();  // the connection's own tasks

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    seen_->setGate(false);
    // The refusals run on the reader, before it reaches the reply to "flood".
    auto r = rpc.call(bg_, "flood", object());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(seen_->waitUntil([&] { return seen_->asked.size() == size_t(2 * round); }));
    {
      std::lock_guard lock(seen_->mu);
      ASSERT_EQ(seen_->refused.size(), size_t(2 * round));
      const std::vector<RpcMessage> last(seen_->refused.end() - 2, seen_->refused.end());
      EXPECT_EQ(idsOf(last), (std::vector<std::string>{"r3", "r4"}));
      for (const auto& m : last) {
        EXPECT_EQ(m.method, "ask");
        EXPECT_EQ(m.generation, conn->generation());
      }
      const std::vector<RpcMessage> taken(seen_->asked.end() - 2, seen_->asked.end());
      const auto ids = idsOf(taken);
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
                (std::set<std::string>{"r1", "r2"}));
    }
    // Once the handlers have returned their places are free again.
    seen_->setGate(true);
    for (int i = 0; i < 4000 && tasks_.Running() != tasksIdle; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(tasks_.Running(), tasksIdle);
  }
}

}  // namespace
}  // namespace quorvane::provider
