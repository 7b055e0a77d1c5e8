#pragma once
// Texts for people that come from a catalogue: each catalogue entry has a stable code and its
// Chinese wording with named fields ("Node.js {version} 已就绪！"). A Text made from an entry
// keeps the code and the values of the fields beside the words, so that a reader in another
// language (the console page) can word it anew. A field's value may itself be a coded text (a
// cause), which travels as a nested code. A Text without a code is a plain line as it came.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace quorvane::base {

class Error;

// One catalogue entry: its code ("area.name") and its Chinese wording, whose fields are written
// "{name}".
struct TextDef {
  const char* code;
  const char* text;
};

struct Text;

// The value of one field: the words that stand in the text, and the coded text they were made
// from when they were.
struct TextValue {
  std::string text;
  std::shared_ptr<const Text> coded;

  TextValue(std::string s) : text(std::move(s)) {}  // NOLINT: plain values convert
  TextValue(std::string_view s) : text(s) {}         // NOLINT
  TextValue(const char* s) : text(s) {}              // NOLINT
  TextValue(const Text& t);                          // NOLINT
  TextValue(const TextDef& def);                     // NOLINT: an entry without fields
  // An error: its text, coded when it is (a template, so that this header needs no Error).
  template <class E, std::enable_if_t<std::is_same_v<E, Error>, int> = 0>
  TextValue(const E& cause) : text(cause.Message()) {  // NOLINT
    if (const auto* t = cause.CodedText()) coded = std::make_shared<const std::decay_t<decltype(*t)>>(*t);
  }
  template <class N, std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool> &&
                                          !std::is_same_v<N, char>,
                                      int> = 0>
  TextValue(N n) : text(fmt::format("{}", n)) {}  // NOLINT
};

struct TextArg {
  std::string name;
  TextValue value;
};

struct Text {
  std::string code;  // empty for a plain line
  std::vector<TextArg> args;
  std::string message;  // the words, as the catalogue words them

  Text() = default;
  Text(std::string plain) : message(std::move(plain)) {}  // NOLINT: a plain line
  Text(const char* plain) : message(plain) {}             // NOLINT
  Text(const TextDef& def);                               // NOLINT: an entry without fields
  bool Coded() const { return !code.empty(); }
};

// The names of an entry's fields, in the order they stand in its wording.
std::vector<std::string> TextFields(const TextDef& def);

// The entry's text with its fields filled in the order they stand in the wording; a field
// without a value keeps its "{name}", a value past the last field is dropped.
Text SayValues(const TextDef& def, std::vector<TextValue> values);

template <class... A>
Text Say(const TextDef& def, A&&... values) {
  return SayValues(def, std::vector<TextValue>{TextValue(std::forward<A>(values))...});
}

// The entry's text back from words that one of the entries in `defs` made: the first entry
// whose wording the words fill (each field at least one character; a field before further
// wording ends where that wording first stands, the last field runs to the wording's end), with
// the fields' values; a value that is itself the words of an entry of `defs` comes back as that
// coded text. Empty when no entry fits. For texts that were kept as words alone (a stored
// record) and are read back for a reader that words them anew.
std::optional<Text> MatchText(std::span<const TextDef> defs, std::string_view words);

}  // namespace quorvane::base
