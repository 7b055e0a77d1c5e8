#include "server/gateway/gateway_turn.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/time.h"
#include "server/gateway/gateway_sessions.h"
#include "server/kit/event_stream.h"
#include "server/kit/reply.h"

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

  std::mutex mu;  // guards outcome
  provider::TurnOutcome outcome;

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

}  // namespace

void executeGatewayTurn(const GatewayTurnDeps& deps, httpx::ResponseWriter& w, httpx::Request& r,
                        GatewayTurn turn) {
  const Meta meta{newCompletionID(), base::UnixMillis(base::Now()) / 1000,
                  turn.model.empty() ? turn.agentId : turn.model};
  auto [turnCtx, cancelTurn] = base::Context::WithCancel(r.ctx);
  auto pipe =
      std::make_shared<TurnPipe>(deps.bufferBytes, deps.turnTextBytes, !turn.stream, cancelTurn);

  // The turn runs on a task of its own, so that the agent's reader never waits for this
  // request's client.
  const bool started = deps.tasks.Go(
      [pipe, ctx = turnCtx, cancel = cancelTurn, provider = turn.provider,
       request = turn.request](const base::ContextPtr& group) {
        const uint64_t hook = group->OnDone(cancel);
        provider::TurnOutcome out;
        if (provider) {
          out = provider->RunTurn(ctx, request, [pipe](const provider::StreamEvent& ev) {
            pipe->emit(ev);
          });
        } else {
          out.error = base::Error("unknown provider");
        }
        if (hook != 0) group->RemoveOnDone(hook);
        {
          std::lock_guard lock(pipe->mu);
          pipe->outcome = std::move(out);
        }
        pipe->ch.Close();
      });
  if (!started) {
    std::lock_guard lock(pipe->mu);
    pipe->outcome.error = base::Error("the bridge is shutting down");
    pipe->ch.Close();
  }

  // The stream's head and its role chunk wait for the first text: a turn that fails before
  // it has said anything answers with the status and error of a whole reply, so that a client
  // never takes the error for an answer.
  std::optional<EventStream> stream;
  auto begin = [&] {
    if (stream) return;
    stream.emplace(w, r, Sealing::kPlain);
    stream->Open();
    (void)stream->Send(chunk(meta, base::Json{{"role", "assistant"}}, false));
  };

  struct Leave {
    TurnPipe& pipe;
    ~Leave() { pipe.open = false; }
  } leave{*pipe};

  auto save = [&](const std::string& agentSessionId) {
    deps.sessions.saveGatewaySession(turn.sessionKey, turn.agentId, agentSessionId, turn.workdir);
  };
  std::string reasoning;
  bool finished = false;
  for (;;) {
    if (pipe->overflowed.load()) break;
    Item it;
    const base::RecvStatus st = pipe->ch.Receive(it, r.ctx);
    if (st == base::RecvStatus::kClosed) {
      finished = true;
      break;
    }
    if (st != base::RecvStatus::kOk) break;  // the client went away
    pipe->taken(it);
    if (it.kind == ItemKind::kSession) {
      save(it.text);
      continue;
    }
    if (!turn.stream) {
      if (it.kind == ItemKind::kThought && reasoning.size() < kReasoningCap) reasoning += it.text;
      continue;
    }
    begin();
    const std::string_view key = it.kind == ItemKind::kDelta ? "content" : "reasoning_content";
    if (!stream->Send(chunk(meta, textDelta(key, it.text), false))) break;
  }

  if (!finished) {
    // The client went away or stopped reading: end the turn now and free the session key at
    // once. What the agent reports later is dropped; a session it already reported is kept.
    pipe->open = false;
    cancelTurn();
    while (auto it = pipe->ch.TryReceive()) {
      if (it->kind == ItemKind::kSession) save(it->text);
    }
    return;
  }

  provider::TurnOutcome out;
  {
    std::lock_guard lock(pipe->mu);
    out = std::move(pipe->outcome);
  }
  cancelTurn();  // releases the context's hook in the request's
  if (!out.result.remoteSessionId.empty()) save(out.result.remoteSessionId);
  if (pipe->tooLarge.load()) {
    const size_t cap = deps.turnTextBytes;
    out.error = base::Error(fmt::format(
        "the agent's output passed {}; the turn was stopped",
        cap % (1 << 20) == 0 ? fmt::format("{} MiB", cap >> 20) : fmt::format("{} bytes", cap)));
  }

  if (turn.stream && (stream || !out.error)) {
    begin();
    base::Json last = out.error ? textDelta("content", "\n[error] " + out.error->Message())
                                : base::Json::object();
    if (stream->Send(chunk(meta, std::move(last), true))) (void)stream->Send(std::string_view("[DONE]"));
    return;
  }
  if (out.error) {
    writePlainJSON(w, 502, base::Json{{"error", {{"message", out.error->Message()}}}});
    return;
  }
  base::Json message{{"role", "assistant"}, {"content", out.result.assistantText}};
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  writePlainJSON(w, 200,
                 base::Json{{"id", meta.id},
                            {"object", "chat.completion"},
                            {"created", meta.created},
                            {"model", meta.model},
                            {"quorvane_session_id", out.result.remoteSessionId},
                            {"choices", base::Json::array({base::Json{{"index", 0},
                                                                      {"message", message},
                                                                      {"finish_reason", "stop"}}})}});
}

}  // namespace quorvane::server
