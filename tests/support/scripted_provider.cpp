#include "support/scripted_provider.h"

#include <algorithm>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/json.h"

namespace quorvane::testsupport {
namespace {

std::string fill(std::string text, const provider::TurnRequest& req) {
  const std::pair<const char*, const std::string*> names[] = {
      {"{prompt}", &req.prompt},
      {"{model}", &req.model},
      {"{effort}", &req.reasoningEffort},
      {"{remoteSessionId}", &req.remoteSessionId},
  };
  for (auto [name, value] : names) {
    const std::string key = name;
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value->size())) {
      text.replace(at, key.size(), *value);
    }
  }
  return text;
}

std::string fillRunning(std::string text, int running) {
  const std::string key = "{running}";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    text.replace(at, key.size(), std::to_string(running));
  }
  return text;
}

base::Error ended(const base::ContextPtr& ctx) {
  return ctx->Err().value_or(base::Error::Canceled());
}

}  // namespace

ScriptedProvider::ScriptedProvider(std::string id, std::vector<ScriptedTurn> turns,
                                   std::string name, ScriptedOptions options)
    : id_(std::move(id)),
      name_(name.empty() ? id_ : std::move(name)),
      turns_(std::move(turns)),
      options_(std::move(options)) {
  if (options_.sharedReader) reader_ = std::thread([this] { readerLoop(); });
}

ScriptedProvider::~ScriptedProvider() {
  {
    std::lock_guard lock(readerMu_);
    stop_ = true;
  }
  readerCv_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void ScriptedProvider::readerLoop() {
  std::unique_lock lock(readerMu_);
  for (;;) {
    readerCv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Delivery* d = queue_.front();
    lock.unlock();
    (*d->emit)(d->event);
    lock.lock();
    queue_.pop_front();
    d->done = true;
    readerCv_.notify_all();
  }
}

void ScriptedProvider::deliver(const provider::EventCallback& emit,
                               const provider::StreamEvent& ev) {
  if (!options_.sharedReader) {
    emit(ev);
    return;
  }
  // Like a real reader, a delivery once queued is made even when the turn ends meanwhile; the
  // turn returns only after it, so the callback never outlives RunTurn.
  Delivery d{&emit, ev};
  std::unique_lock lock(readerMu_);
  if (stop_) return;
  queue_.push_back(&d);
  readerCv_.notify_all();
  readerCv_.wait(lock, [&] { return d.done; });
}

provider::ProviderInfo ScriptedProvider::Info() const {
  provider::ProviderInfo info;
  info.id = id_;
  info.name = name_;
  info.available = true;
  info.protocol = "cli";
  info.description = "scripted test agent";
  info.models = options_.models;
  return info;
}

std::vector<provider::TurnRequest> ScriptedProvider::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int ScriptedProvider::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

int ScriptedProvider::MaxRunning() const {
  std::lock_guard lock(mu_);
  return maxRunning_;
}

void ScriptedProvider::Release(const std::string& gate) {
  {
    std::lock_guard lock(mu_);
    released_.insert(gate);
  }
  cv_.notify_all();
}

provider::TurnOutcome ScriptedProvider::RunTurn(const base::ContextPtr& ctx,
                                                const provider::TurnRequest& request,
                                                const provider::EventCallback& emit) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    maxRunning_ = std::max(maxRunning_, ++running_);
  }
  struct Leave {
    ScriptedProvider* p;
    ~Leave() {
      std::lock_guard lock(p->mu_);
      --p->running_;
    }
  } leave{this};

  provider::TurnOutcome out;
  const ScriptedTurn* turn = nullptr;
  for (const auto& t : turns_) {
    if (request.prompt.find(t.match) != std::string::npos) {
      turn = &t;
      break;
    }
  }
  if (turn == nullptr) {
    out.error = base::Error("no scripted turn for this prompt");
    return out;
  }
  out.result.remoteSessionId = turn->sessionId;

  for (const auto& step : turn->events) {
    if (step.delay.count() > 0 && ctx->WaitFor(step.delay)) {
      out.error = ended(ctx);
      return out;
    }
    provider::StreamEvent ev = step.event;
    ev.text = fillRunning(fill(ev.text, request), Running());
    deliver(emit, ev);
  }
  if (!turn->gate.empty()) {
    // Woken by Release, or polled for the end of the turn.
    std::unique_lock lock(mu_);
    while (released_.count(turn->gate) == 0) {
      if (ctx->Done()) {
        out.error = ended(ctx);
        return out;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  if (!turn->waitFile.empty()) {
    while (!base::FileExists(turn->waitFile)) {
      if (turn->deaf) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (ctx->WaitFor(std::chrono::milliseconds(10))) {
        out.error = ended(ctx);
        return out;
      }
    }
  }
  if (turn->blockUntilCancelled) {
    ctx->Wait();
    out.error = ended(ctx);
    return out;
  }
  if (!turn->failWith.empty()) {
    out.error = base::Error(fill(turn->failWith, request));
    return out;
  }
  out.result.assistantText = fillRunning(fill(turn->answer, request), Running());
  return out;
}

base::Result<std::shared_ptr<ScriptedProvider>> LoadScriptedProvider(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto doc = base::ParseJson(*text);
  if (!doc) return std::unexpected(doc.error());
  try {
    std::vector<ScriptedTurn> turns;
    for (const auto& t : doc->value("turns", base::Json::array())) {
      ScriptedTurn turn;
      turn.match = t.value("match", "");
      turn.answer = t.value("answer", "");
      turn.sessionId = t.value("sessionId", "");
      turn.waitFile = t.value("waitFile", "");
      turn.deaf = t.value("deaf", false);
      turn.blockUntilCancelled = t.value("block", false);
      turn.failWith = t.value("fail", "");
      for (const auto& e : t.value("events", base::Json::array())) {
        ScriptedEvent ev;
        ev.event.type = e.value("type", "");
        ev.event.text = e.value("text", "");
        ev.event.toolName = e.value("toolName", "");
        ev.event.remoteSessionId = e.value("remoteSessionId", "");
        // "code" and "args": the text is that catalogue text, as the providers send theirs.
        if (e.contains("code")) {
          base::Text said(ev.event.text);
          said.code = e.value("code", "");
          for (const auto& [name, value] : e.value("args", base::Json::object()).items()) {
            said.args.push_back({name, value.is_string() ? value.get<std::string>() : value.dump()});
          }
          ev.event = provider::StreamEvent::Said(ev.event.type, std::move(said), ev.event.toolName);
        }
        ev.delay = std::chrono::milliseconds(e.value("delayMs", 0));
        // "repeat": the event that many times, "{n}" in its text numbered 0000000, 0000001, ...
        const int64_t repeat = e.value("repeat", int64_t{1});
        if (repeat <= 1) {
          turn.events.push_back(std::move(ev));
          continue;
        }
        for (int64_t n = 0; n < repeat; ++n) {
          ScriptedEvent copy = ev;
          if (auto at = copy.event.text.find("{n}"); at != std::string::npos) {
            copy.event.text.replace(at, 3, fmt::format("{:07}", n));
          }
          turn.events.push_back(std::move(copy));
        }
      }
      turns.push_back(std::move(turn));
    }
    ScriptedOptions options;
    for (const auto& m : doc->value("models", base::Json::array())) {
      provider::ModelOption model;
      model.id = m.value("id", "");
      model.name = m.value("name", model.id);
      options.models.push_back(std::move(model));
    }
    options.sharedReader = doc->value("sharedReader", false);
    return std::make_shared<ScriptedProvider>(doc->value("id", "scripted"), std::move(turns),
                                              doc->value("name", ""), std::move(options));
  } catch (const std::exception& e) {
    return base::Fail(std::string("script: ") + e.what());
  }
}

}  // namespace quorvane::testsupport
