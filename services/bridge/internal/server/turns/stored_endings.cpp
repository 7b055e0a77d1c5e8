#include "server/turns/stored_endings.h"

#include <nlohmann/json.hpp>

#include "provider/agents/texts.h"
#include "provider/core/texts.h"
#include "server/kit/text_code.h"
#include "server/turns/texts.h"

namespace quorvane::server {
namespace {

// The catalogue texts that a turn can end with and that the store keeps as words.
constexpr base::TextDef kEndings[] = {
    texts::kRiskNotApproved,
    provider::texts::kAgentLineTooLong,
    provider::texts::kDshAuthHint,
};

}  // namespace

std::optional<std::string_view> StoredEnding(std::string_view content) {
  if (content.empty() || content.back() != ']') return std::nullopt;
  const size_t at = content.rfind("\n\n[");
  size_t start = 0;
  if (at != std::string_view::npos) {
    start = at + 2;
  } else if (content.front() != '[') {
    return std::nullopt;
  }
  std::string_view note = content.substr(start + 1, content.size() - start - 2);
  if (note.empty() || note.find("\n\n") != std::string_view::npos) return std::nullopt;
  return note;
}

std::optional<base::Text> CodedEnding(std::string_view ending) {
  return base::MatchText(kEndings, ending);
}

void PutStoredEndings(base::Json& session) {
  const auto messages = session.find("messages");
  if (messages == session.end() || !messages->is_array()) return;
  for (base::Json& m : *messages) {
    if (!m.is_object() || m.value("role", "") != "assistant") continue;
    const auto content = m.find("content");
    if (content == m.end() || !content->is_string()) continue;
    const auto ending = StoredEnding(content->get_ref<const std::string&>());
    if (!ending) continue;
    const auto coded = CodedEnding(*ending);
    if (!coded) continue;
    base::Json out = base::Json::object();
    out["text"] = coded->message;
    PutTextCode(out, *coded);
    m["ending"] = std::move(out);
  }
}

}  // namespace quorvane::server
