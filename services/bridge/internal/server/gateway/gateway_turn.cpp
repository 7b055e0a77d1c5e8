#include "server/gateway/gateway_turn.h"

#include <atomic>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "server/gateway/gateway_sessions.h"
#include "server/kit/event_stream.h"
#include "server/kit/reply.h"
#include "server/turns/turn_dispatch.h"

namespace quorvane::server {

std::string newCompletionID() {
  auto b = base::RandomBytes(16);
  // Without a secure random source nothing about this process can be trusted; stop here.
  if (!b) std::abort();
  std::string& u = *b;
  u[6] = static_cast<char>((static_cast<unsigned char>(u[6]) & 0x0f) | 0x40);  // version 4
  u[8] = static_cast<char>((static_cast<unsigned char>(u[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text;
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", static_cast<unsigned char>(u[i]));
  }
  return "chatcmpl-" + text.substr(0, 12);
}

namespace {

// What a queued item costs beside its text, so that a flood of empty events also fills the cap.
constexpr size_t kItemOverhead = 64;
// Reasoning collected for a whole reply stops growing past this many bytes.
constexpr size_t kReasoningCap = 65536;

enum class ItemKind { kDelta, kThought, kSession };

struct Item {
  ItemKind kind = ItemKind::kDelta;
  std::string text;
};

// What the agent's callback shares with the request's task. The callback runs on the agent's
// reader (or the turn's task) and only queues; it may outlive the request, and then does nothing.
struct TurnPipe {
  TurnPipe(size_t capBytes, size_t textCapBytes, bool collectOnly, base::CancelFunc cancel)
      : cap(capBytes), textCap(textCapBytes), collect(collectOnly),
        cancelTurn(std::move(cancel)), ch(capBytes / kItemOverhead + 1) {}

  const size_t cap;
  const size_t textCap;  // text the whole turn may produce
  const bool collect;  // a whole reply: deltas are not needed (the answer comes with the result)
  const base::CancelFunc cancelTurn;
  base::Channel<Item> ch;
  std::atomic<size_t> bytes{0};
  std::atomic<size_t> produced{0};
  std::atomic<bool> open{true};
  std::atomic<bool> overflowed{false};
  std::atomic<bool> tooLarge{false};

  base::Mutex mu;
  provider::TurnOutcome outcome GUARDED_BY(mu);

  void offer(ItemKind kind, std::string text) {
    // After the turn or the request has ended, a call is a no-op.
    if (!open.load()) return;
    const size_t size = text.size() + kItemOverhead;
    if (bytes.fetch_add(size) + size > cap || !ch.TryOffer(Item{kind, std::move(text)})) {
      if (ch.Closed()) return;
      // The client stopped reading: the turn ends here and the stream goes no further, so no
      // chunk goes missing from a stream that carries on.
      overflowed = true;
      open = false;
      cancelTurn();
    }
  }
  void taken(const Item& it) { bytes.fetch_sub(it.text.size() + kItemOverhead); }

  void emit(const provider::StreamEvent& ev) {
    const bool text = ev.type == provider::kEventDelta || ev.type == provider::kEventThought;
    if (text && produced.fetch_add(ev.text.size()) + ev.text.size() > textCap) {
      // The agent is stopped here; what was queued before still goes out, then the error.
      if (!open.load()) return;
      tooLarge = true;
      open = false;
      cancelTurn();
      return;
    }
    if (ev.type == provider::kEventDelta) {
      if (!collect && !ev.text.empty()) offer(ItemKind::kDelta, ev.text);
    } else if (ev.type == provider::kEventThought) {
      if (!ev.text.empty()) offer(ItemKind::kThought, ev.text);
    } else if (ev.type == provider::kEventSession) {
      if (!ev.remoteSessionId.empty()) offer(ItemKind::kSession, ev.remoteSessionId);
    }
  }
};

struct Meta {
  std::string id;
  int64_t created = 0;
  std::string model;
};

base::Json chunk(const Meta& m, base::Json delta, bool last) {
  base::Json choice{{"index", 0},
                    {"delta", std::move(delta)},
                    {"finish_reason", last ? base::Json("stop") : base::Json(nullptr)}};
  return base::Json{{"id", m.id},
                    {"object", "chat.completion.chunk"},
                    {"created", m.created},
                    {"model", m.model},
                    {"choices", base::Json::array({std::move(choice)})}};
}

base::Json textDelta(std::string_view key, const std::string& text) {
  base::Json d = base::Json::object();
  d[std::string(key)] = text;
  return d;
}

// Starts the agent's turn on a task of its own, so that the agent's reader never waits for the
// request's client. The task hands the outcome to `pipe` and closes it; a group that is already
// shutting down closes it at once with an error.
void startTurnTask(base::TaskGroup& tasks, const std::shared_ptr<TurnPipe>& pipe,
                   const base::ContextPtr& turnCtx, const base::CancelFunc& cancelTurn,
                   const GatewayTurn& turn) {
  const bool started = tasks.Go(
      [pipe, ctx = turnCtx, cancel = cancelTurn, provider = turn.provider,
       request = turn.request](const base::ContextPtr& group) {
        const uint64_t hook = group->OnDone(cancel);
        provider::TurnOutcome out =
            runAgentTurn(provider, ctx, request, [pipe](const provider::StreamEvent& ev) {
              pipe->emit(ev);
            });
        if (hook != 0) group->RemoveOnDone(hook);
        {
          base::MutexLock lock(pipe->mu);
          pipe->outcome = std::move(out);
        }
        pipe->ch.Close();
      });
  if (!started) {
    base::MutexLock lock(pipe->mu);
    pipe->outcome.error = base::Error("the bridge is shutting down");
    pipe->ch.Close();
  }
}

// The request's side of one turn: relays what the agent's task queued, saves the agent session
// as it is reported, and writes the reply. The pipe takes nothing more once this is gone.
class GatewayReply {
 public:
  GatewayReply(const GatewayTurnDeps& deps, httpx::ResponseWriter& w, httpx::Request& r,
               const GatewayTurn& turn, const Meta& meta, TurnPipe& pipe)
      : deps_(deps), w_(w), r_(r), turn_(turn), meta_(meta), pipe_(pipe) {}
  ~GatewayReply() { pipe_.open = false; }
  GatewayReply(const GatewayReply&) = delete;
  GatewayReply& operator=(const GatewayReply&) = delete;

  // Passes on the queued items until the turn's task closes the pipe (true), or the client goes
  // away or stops reading (false).
  bool relay() {
    for (;;) {
      if (pipe_.overflowed.load()) return false;
      Item it;
      const base::RecvStatus st = pipe_.ch.Receive(it, r_.ctx);
      if (st == base::RecvStatus::kClosed) return true;
      if (st != base::RecvStatus::kOk) return false;  // the client went away
      pipe_.taken(it);
      if (it.kind == ItemKind::kSession) {
        save(it.text);
        continue;
      }
      if (!turn_.stream) {
        if (it.kind == ItemKind::kThought && reasoning_.size() < kReasoningCap) {
          reasoning_ += it.text;
        }
        continue;
      }
      begin();
      const std::string_view key = it.kind == ItemKind::kDelta ? "content" : "reasoning_content";
      if (!stream_->Send(chunk(meta_, textDelta(key, it.text), false))) return false;
    }
  }

  // The client went away or stopped reading: the turn ends now and the session key is freed at
  // once. What the agent reports later is dropped; a session it already reported is kept.
  void abandon(const base::CancelFunc& cancelTurn) {
    pipe_.open = false;
    cancelTurn();
    while (auto it = pipe_.ch.TryReceive()) {
      if (it->kind == ItemKind::kSession) save(it->text);
    }
  }

  // The turn's task has ended: its outcome ends the stream, or becomes the whole reply.
  void finish(provider::TurnOutcome out) {
    if (!out.result.remoteSessionId.empty()) save(out.result.remoteSessionId);
    if (pipe_.tooLarge.load()) out.error = tooLargeError();

    if (turn_.stream && (stream_ || !out.error)) {
      begin();
      base::Json last = out.error ? textDelta("content", "\n[error] " + out.error->Message())
                                  : base::Json::object();
      if (stream_->Send(chunk(meta_, std::move(last), true))) {
        (void)stream_->Send(std::string_view("[DONE]"));
      }
      return;
    }
    if (out.error) {
      writePlainJSON(w_, 502, base::Json{{"error", {{"message", out.error->Message()}}}});
      return;
    }
    base::Json message{{"role", "assistant"}, {"content", out.result.assistantText}};
    if (!reasoning_.empty()) message["reasoning_content"] = reasoning_;
    writePlainJSON(
        w_, 200,
        base::Json{{"id", meta_.id},
                   {"object", "chat.completion"},
                   {"created", meta_.created},
                   {"model", meta_.model},
                   {"quorvane_session_id", out.result.remoteSessionId},
                   {"choices", base::Json::array({base::Json{{"index", 0},
                                                             {"message", message},
                                                             {"finish_reason", "stop"}}})}});
  }

 private:
  // The stream's head and its role chunk wait for the first text: a turn that fails before
  // it has said anything answers with the status and error of a whole reply, so that a client
  // never takes the error for an answer.
  void begin() {
    if (stream_) return;
    stream_.emplace(w_, r_, Sealing::kPlain);
    stream_->Open();
    (void)stream_->Send(chunk(meta_, base::Json{{"role", "assistant"}}, false));
  }
  void save(const std::string& agentSessionId) {
    deps_.sessions.saveGatewaySession(turn_.sessionKey, turn_.agentId, agentSessionId,
                                      turn_.workdir);
  }
  base::Error tooLargeError() const {
    const size_t cap = deps_.turnTextBytes;
    return base::Error(fmt::format(
        "the agent's output passed {}; the turn was stopped",
        cap % (1 << 20) == 0 ? fmt::format("{} MiB", cap >> 20) : fmt::format("{} bytes", cap)));
  }

  const GatewayTurnDeps& deps_;
  httpx::ResponseWriter& w_;
  httpx::Request& r_;
  const GatewayTurn& turn_;
  const Meta& meta_;
  TurnPipe& pipe_;
  std::optional<EventStream> stream_;
  std::string reasoning_;
};

}  // namespace

void executeGatewayTurn(const GatewayTurnDeps& deps, httpx::ResponseWriter& w, httpx::Request& r,
                        GatewayTurn turn) {
  const Meta meta{newCompletionID(), base::UnixMillis(base::Now()) / 1000,
                  turn.model.empty() ? turn.agentId : turn.model};
  auto [turnCtx, cancelTurn] = base::Context::WithCancel(r.ctx);
  auto pipe =
      std::make_shared<TurnPipe>(deps.bufferBytes, deps.turnTextBytes, !turn.stream, cancelTurn);
  startTurnTask(deps.tasks, pipe, turnCtx, cancelTurn, turn);

  GatewayReply reply(deps, w, r, turn, meta, *pipe);
  if (!reply.relay()) {
    reply.abandon(cancelTurn);
    return;
  }
  provider::TurnOutcome out;
  {
    base::MutexLock lock(pipe->mu);
    out = std::move(pipe->outcome);
  }
  cancelTurn();  // releases the context's hook in the request's
  reply.finish(std::move(out));
}

}  // namespace quorvane::server
