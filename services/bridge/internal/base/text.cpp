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

// The words of one entry: its literal pieces and fields in order, each piece tagged.
struct Piece {
  bool field;
  std::string_view part;  // the literal words, or the field's name
};

std::vector<Piece> piecesOf(const TextDef& def) {
  std::vector<Piece> out;
  scanFields(def.text, [&](std::string_view name) { out.push_back({true, name}); },
             [&](std::string_view piece) {
               if (!piece.empty()) out.push_back({false, piece});
             });
  return out;
}

std::optional<Text> matchOne(std::span<const TextDef> defs, const TextDef& def,
                             std::string_view words, int depth) {
  const std::vector<Piece> pieces = piecesOf(def);
  Text out;
  out.code = def.code;
  out.message = std::string(words);
  size_t at = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (!p.field) {
      if (words.substr(at, p.part.size()) != p.part) return std::nullopt;
      at += p.part.size();
      continue;
    }
    size_t end = words.size();
    if (i + 1 < pieces.size()) {
      // Fields stand apart by wording: the next piece is literal.
      end = i + 2 == pieces.size() ? words.rfind(pieces[i + 1].part)
                                   : words.find(pieces[i + 1].part, at + 1);
      if (end == std::string_view::npos || end <= at) return std::nullopt;
    }
    if (end <= at) return std::nullopt;
    const std::string_view value = words.substr(at, end - at);
    TextValue v{value};
    if (depth < 4) {
      for (const TextDef& inner : defs) {
        if (auto nested = matchOne(defs, inner, value, depth + 1)) {
          v = TextValue(*nested);
          break;
        }
      }
    }
    out.args.push_back(TextArg{std::string(p.part), std::move(v)});
    at = end;
  }
  if (at != words.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Text> MatchText(std::span<const TextDef> defs, std::string_view words) {
  for (const TextDef& def : defs) {
    if (auto t = matchOne(defs, def, words, 0)) return t;
  }
  return std::nullopt;
}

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
