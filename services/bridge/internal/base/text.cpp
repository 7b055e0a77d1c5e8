#include "base/text.h"

namespace quorvane::base {
namespace {

// Calls `field(name)` for each "{name}" of the wording and `plain(piece)` for the text between.
template <class F, class P>
void scanFields(std::string_view text, F field, P plain) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('{', i);
    const size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      plain(text.substr(i));
      return;
    }
    plain(text.substr(i, open - i));
    field(text.substr(open + 1, close - open - 1));
    i = close + 1;
  }
}

}  // namespace

TextValue::TextValue(const Text& t) : text(t.message) {
  if (t.Coded()) coded = std::make_shared<const Text>(t);
}

TextValue::TextValue(const TextDef& def) : TextValue(Text(def)) {}

Text::Text(const TextDef& def) : code(def.code), message(def.text) {}

std::vector<std::string> TextFields(const TextDef& def) {
  std::vector<std::string> out;
  scanFields(def.text, [&](std::string_view name) { out.emplace_back(name); },
             [](std::string_view) {});
  return out;
}

Text SayValues(const TextDef& def, std::vector<TextValue> values) {
  Text out;
  out.code = def.code;
  size_t next = 0;
  scanFields(
      def.text,
      [&](std::string_view name) {
        if (next >= values.size()) {
          out.message.append("{").append(name).append("}");
          return;
        }
        out.message += values[next].text;
        out.args.push_back(TextArg{std::string(name), std::move(values[next])});
        ++next;
      },
      [&](std::string_view piece) { out.message.append(piece); });
  return out;
}

}  // namespace quorvane::base
