#include "provider/rpc/fast_json.h"

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace quorvane::provider {
namespace {

// As base::ParseJson: deeper documents are not taken.
constexpr int kMaxDepth = 512;

// Whether the text may hold the integer "-0", which the parser of record keeps as signed and
// the SIMD parser cannot tell from "0".
struct Signs {
  bool negativeZero = false;
};

template <typename J>
bool build(simdjson::dom::element el, J& out, int depth, const Signs& signs) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::OBJECT: {
      if (depth >= kMaxDepth) return false;
      simdjson::dom::object obj = el.get_object().value_unsafe();
      out = J::object();
      auto& members = out.template get_ref<typename J::object_t&>();
      if constexpr (requires { members.reserve(size_t{}); }) members.reserve(obj.size());
      for (auto field : obj) {
        J value;
        if (!build(field.value, value, depth + 1, signs)) return false;
        // A repeated key keeps its first place and its last value, as the parser of record
        // does.
        members[std::string(field.key)] = std::move(value);
      }
      return true;
    }
    case element_type::ARRAY: {
      if (depth >= kMaxDepth) return false;
      simdjson::dom::array arr = el.get_array().value_unsafe();
      out = J::array();
      auto& items = out.template get_ref<typename J::array_t&>();
      items.reserve(arr.size());
      for (auto item : arr) {
        items.emplace_back();
        if (!build(item, items.back(), depth + 1, signs)) return false;
      }
      return true;
    }
    case element_type::STRING: {
      std::string_view s = el.get_string().value_unsafe();
      out = std::string(s);
      return true;
    }
    case element_type::INT64: {
      // The parser of record keeps a number without a sign as unsigned.
      const int64_t v = el.get_int64().value_unsafe();
      if (v == 0 && signs.negativeZero) return false;
      if (v >= 0) {
        out = static_cast<uint64_t>(v);
      } else {
        out = v;
      }
      return true;
    }
    case element_type::UINT64:
      out = el.get_uint64().value_unsafe();
      return true;
    case element_type::DOUBLE:
      out = el.get_double().value_unsafe();
      return true;
    case element_type::BOOL:
      out = el.get_bool().value_unsafe();
      return true;
    case element_type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

template <typename J>
bool parse(std::string_view text, J& out) {
  if (text.size() > kFastJsonMaxLine) return false;
  // One parser per reading thread: it keeps its buffers from line to line.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return false;
  const Signs signs{text.find("-0") != std::string_view::npos};
  J built;
  if (!build(root, built, 0, signs)) return false;
  out = std::move(built);
  return true;
}

}  // namespace

bool FastParseJson(std::string_view text, base::Json& out) { return parse(text, out); }
bool FastParseJson(std::string_view text, nlohmann::json& out) { return parse(text, out); }

}  // namespace quorvane::provider
