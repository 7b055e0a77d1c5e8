#pragma once
// A one-pass check of a JSON line that picks out a few members of its top-level object without
// building a tree. The listings use it to pass over the records they do not need (answers, tool
// output) without allocating a tree for them; records they do need are still parsed whole.
//
// Most lines are read by a fast validating parser; any line it refuses or might read differently
// (a byte-order mark, a NUL byte, an integer beyond 64 bits, ...) goes through the same library
// parser, with the same options, as base::ParseJson, which decides. The check accepts exactly
// what ParseJson accepts: strict JSON, well-formed UTF-8 in strings,
// paired \u surrogates, no nesting deeper than 512, numbers that a double can hold (integers
// beyond 64 bits read as doubles), a leading byte-order mark, a NUL byte ending the text. A
// repeated member counts with its last value, as in the tree.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::discovery {

enum class ScanKind : uint8_t {
  kAbsent,  // no such member
  kNull,
  kBool,
  kString,
  kInt,    // a negative integer that int64 holds
  kUint,   // a non-negative integer that uint64 holds
  kFloat,  // any other number
  kObject,
  kArray,
};

struct ScanValue {
  ScanKind kind = ScanKind::kAbsent;
  std::string text;       // kString: the string's text, unescaped
  int64_t integer = 0;    // kInt
  uint64_t unsignedInteger = 0;  // kUint
};

// A member one level down: member `name` of the object that is the value of names[parent].
struct ScanInner {
  size_t parent;
  std::string_view name;
};

// Checks `text` and fills out[i] with the member named names[i] (out.size() == names.size()),
// and innerOut[i] with the member inner[i] names (innerOut.size() == inner.size()); an inner
// member is absent unless its parent's (last) value is an object holding it.
// False when the text is not JSON or not an object; the outputs are then unspecified.
// Never throws.
bool ScanJsonObject(std::string_view text, std::span<const std::string_view> names,
                    std::span<ScanValue> out, std::span<const ScanInner> inner = {},
                    std::span<ScanValue> innerOut = {});

// A member read as base::JsonString / base::JsonInt read it: absent or null is "" / 0; false
// for a value of another type (an integer beyond int64 included).
bool ScanString(const ScanValue& v, std::string* out);
bool ScanInt(const ScanValue& v, int64_t* out);

}  // namespace quorvane::discovery
