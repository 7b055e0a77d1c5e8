#include "discovery/json_scan.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/json.h"

namespace quorvane::discovery {
namespace {

using Json = nlohmann::ordered_json;

// As base::ParseJson: deeper documents are refused.
constexpr size_t kMaxDepth = 512;

// Receives the parser's events. Values are recorded only for the members asked for; every other
// value is passed over as it goes by (strings stay in the parser's own buffer), so no tree and no
// per-value allocation is made. The top-level object is depth 1.
class MemberPicker {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  MemberPicker(std::span<const std::string_view> names, std::span<ScanValue> out,
               std::span<const ScanInner> inner, std::span<ScanValue> innerOut)
      : names_(names), out_(out), inner_(inner), innerOut_(innerOut) {}

  bool null() { return scalar(ScanKind::kNull); }
  bool boolean(bool /*val*/) { return scalar(ScanKind::kBool); }
  bool number_integer(number_integer_t val) {
    if (next_ != nullptr) next_->integer = val;
    return scalar(ScanKind::kInt);
  }
  bool number_unsigned(number_unsigned_t val) {
    if (next_ != nullptr) next_->unsignedInteger = val;
    return scalar(ScanKind::kUint);
  }
  bool number_float(number_float_t /*val*/, const string_t& /*s*/) {
    return scalar(ScanKind::kFloat);
  }
  bool string(string_t& val) {
    if (next_ != nullptr) next_->text.assign(val);
    return scalar(ScanKind::kString);
  }
  bool binary(binary_t& /*val*/) { return false; }  // not produced for JSON text

  bool start_object(size_t /*elements*/) {
    if (depth_ == 1) openParent_ = nextParent_;
    return open(ScanKind::kObject);
  }
  bool end_object() { return close(); }
  bool start_array(size_t /*elements*/) {
    if (depth_ == 0) return false;  // not an object: refused without reading on
    return open(ScanKind::kArray);
  }
  bool end_array() { return close(); }

  bool key(string_t& val) {
    next_ = nullptr;
    if (depth_ == 1) {
      nextParent_ = -1;
      for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] != val) continue;
        next_ = &out_[i];
        *next_ = ScanValue{};
        nextParent_ = static_cast<int>(i);
        // A repeated member replaces what its earlier value held.
        for (size_t j = 0; j < inner_.size(); ++j) {
          if (inner_[j].parent == i) innerOut_[j] = ScanValue{};
        }
        break;
      }
    } else if (depth_ == 2 && openParent_ >= 0) {
      for (size_t j = 0; j < inner_.size(); ++j) {
        if (inner_[j].parent == static_cast<size_t>(openParent_) && inner_[j].name == val) {
          next_ = &innerOut_[j];
          *next_ = ScanValue{};
          break;
        }
      }
    }
    return true;
  }

  bool parse_error(size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    return false;
  }

 private:
  bool scalar(ScanKind kind) {
    if (depth_ == 0) return false;  // not an object
    if (next_ != nullptr) {
      next_->kind = kind;
      next_ = nullptr;
    }
    return true;
  }

  bool open(ScanKind kind) {
    if (++depth_ > kMaxDepth) return false;
    if (next_ != nullptr) {
      next_->kind = kind;
      next_ = nullptr;
    }
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) openParent_ = -1;
    return true;
  }

  std::span<const std::string_view> names_;
  std::span<ScanValue> out_;
  std::span<const ScanInner> inner_;
  std::span<ScanValue> innerOut_;
  size_t depth_ = 0;
  ScanValue* next_ = nullptr;  // where the value that comes next is recorded, if anywhere
  int nextParent_ = -1;        // names_ index of the top-level member whose value comes next
  int openParent_ = -1;        // names_ index of the top-level object being read, at depth 2
};

// The fast path: a validating parse of the whole line into a flat tape, then a walk over the
// top-level members. It answers only where it is certain to agree with the event parser below;
// every doubtful line is handed to that parser, which gives the verdict.
enum class FastResult : uint8_t {
  kObject,     // valid, an object; the outputs are filled
  kNotObject,  // valid, not an object
  kUndecided,  // let the event parser decide
};

// Lines longer than this go to the event parser: the tape costs about 13 bytes per input byte
// and each thread keeps its largest, so very long lines would pin a lot of memory per thread.
constexpr size_t kFastPathMaxBytes = size_t{1} << 20;
constexpr size_t kFastPathMinCapacity = size_t{64} << 10;

struct FastParser {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> buffer;  // the line, copied, then SIMDJSON_PADDING zero bytes
  size_t capacity = 0;             // bytes of line that buffer and parser hold
};

FastParser& threadParser() {
  thread_local FastParser p;
  return p;
}

void recordFast(simdjson::dom::element value, ScanValue& out) {
  out = ScanValue{};
  switch (value.type()) {
    case simdjson::dom::element_type::NULL_VALUE: out.kind = ScanKind::kNull; break;
    case simdjson::dom::element_type::BOOL: out.kind = ScanKind::kBool; break;
    case simdjson::dom::element_type::STRING: {
      std::string_view s = value.get_string().value_unsafe();
      out.kind = ScanKind::kString;
      out.text.assign(s.data(), s.size());
      break;
    }
    case simdjson::dom::element_type::INT64: {
      const int64_t n = value.get_int64().value_unsafe();
      if (n < 0) {
        out.kind = ScanKind::kInt;
        out.integer = n;
      } else {
        out.kind = ScanKind::kUint;
        out.unsignedInteger = static_cast<uint64_t>(n);
      }
      break;
    }
    case simdjson::dom::element_type::UINT64:
      out.kind = ScanKind::kUint;
      out.unsignedInteger = value.get_uint64().value_unsafe();
      break;
    case simdjson::dom::element_type::DOUBLE: out.kind = ScanKind::kFloat; break;
    case simdjson::dom::element_type::OBJECT: out.kind = ScanKind::kObject; break;
    case simdjson::dom::element_type::ARRAY: out.kind = ScanKind::kArray; break;
  }
}

// "-0" is an integer 0 to the event parser, which files it as a negative integer; the tape
// keeps no sign for it. Such a picked member is handed back rather than guessed at.
bool mayBeNegativeZero(const ScanValue& v, std::string_view text) {
  return v.kind == ScanKind::kUint && v.unsignedInteger == 0 &&
         text.find("-0") != std::string_view::npos;
}

FastResult fastScan(std::string_view text, std::span<const std::string_view> names,
                    std::span<ScanValue> out, std::span<const ScanInner> inner,
                    std::span<ScanValue> innerOut) {
  if (text.size() > kFastPathMaxBytes) return FastResult::kUndecided;
  // The event parser skips a leading byte-order mark and stops at a NUL byte; the fast parser
  // does neither.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) {
    return FastResult::kUndecided;
  }
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return FastResult::kUndecided;

  FastParser& p = threadParser();
  if (p.capacity < text.size() || p.buffer == nullptr) {
    const size_t capacity =
        std::min(kFastPathMaxBytes, std::max({kFastPathMinCapacity, text.size(), p.capacity * 2}));
    // As base::ParseJson: nesting deeper than kMaxDepth is refused (and then decided below).
    if (p.parser.allocate(capacity, kMaxDepth) != simdjson::SUCCESS) {
      return FastResult::kUndecided;
    }
    p.buffer = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    p.capacity = capacity;
  }
  std::memcpy(p.buffer.get(), text.data(), text.size());
  std::memset(p.buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);

  simdjson::dom::element root;
  if (p.parser.parse(p.buffer.get(), text.size(), /*realloc_if_needed=*/false).get(root) !=
      simdjson::SUCCESS) {
    return FastResult::kUndecided;  // refused, too deep, a number beyond 64 bits, ...
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return FastResult::kNotObject;

  for (simdjson::dom::key_value_pair field : object) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] != field.key) continue;
      // A repeated member replaces what its earlier value held.
      recordFast(field.value, out[i]);
      if (mayBeNegativeZero(out[i], text)) return FastResult::kUndecided;
      for (size_t j = 0; j < inner.size(); ++j) {
        if (inner[j].parent != i) continue;
        innerOut[j] = ScanValue{};
        if (out[i].kind != ScanKind::kObject) continue;
        simdjson::dom::object parent;
        if (field.value.get_object().get(parent) != simdjson::SUCCESS) continue;
        for (simdjson::dom::key_value_pair member : parent) {
          if (member.key != inner[j].name) continue;
          recordFast(member.value, innerOut[j]);
          if (mayBeNegativeZero(innerOut[j], text)) return FastResult::kUndecided;
        }
      }
      break;
    }
  }
  return FastResult::kObject;
}

}  // namespace

bool ScanJsonObject(std::string_view text, std::span<const std::string_view> names,
                    std::span<ScanValue> out, std::span<const ScanInner> inner,
                    std::span<ScanValue> innerOut) {
  for (ScanValue& v : out) v = ScanValue{};
  for (ScanValue& v : innerOut) v = ScanValue{};
  try {
    switch (fastScan(text, names, out, inner, innerOut)) {
      case FastResult::kObject: return true;
      case FastResult::kNotObject: return false;
      case FastResult::kUndecided: break;
    }
  } catch (const std::exception&) {
    // Out of memory, most likely; the event parser below needs far less.
  }
  for (ScanValue& v : out) v = ScanValue{};
  for (ScanValue& v : innerOut) v = ScanValue{};
  MemberPicker picker(names, out, inner, innerOut);
  try {
    // The same input and options as base::ParseJson: strict, no comments.
    if (!Json::sax_parse(text.begin(), text.end(), &picker, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  // The parser takes a NUL byte for the end of the text, while ParseJson's depth guard also looks
  // at what follows it; such lines are rare, so let ParseJson decide them.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return base::ParseJson(text).has_value();
  }
  return true;
}

bool ScanString(const ScanValue& v, std::string* out) {
  switch (v.kind) {
    case ScanKind::kAbsent:
    case ScanKind::kNull:
      out->clear();
      return true;
    case ScanKind::kString:
      *out = v.text;
      return true;
    default:
      return false;
  }
}

bool ScanInt(const ScanValue& v, int64_t* out) {
  switch (v.kind) {
    case ScanKind::kAbsent:
    case ScanKind::kNull:
      *out = 0;
      return true;
    case ScanKind::kInt:
      *out = v.integer;
      return true;
    case ScanKind::kUint:
      if (v.unsignedInteger > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      *out = static_cast<int64_t>(v.unsignedInteger);
      return true;
    default:
      return false;
  }
}

}  // namespace quorvane::discovery
