#include "flags.h"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

namespace quorvane::bridge {

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage,
                     bool hideDefault) {
  *target = def;
  flags_.push_back(Flag{std::move(name), Kind::kString, target, std::move(def), std::move(usage),
                        hideDefault});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), Kind::kInt, target, std::to_string(def), std::move(usage)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back(
      Flag{std::move(name), Kind::kBool, target, def ? "true" : "false", std::move(usage)});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::WasSet(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.set;
  }
  return false;
}

namespace {
bool parseBool(std::string_view v, bool* out) {
  static constexpr std::pair<std::string_view, bool> kWords[] = {
      {"1", true},     {"t", true},      {"T", true},     {"TRUE", true},  {"true", true},
      {"True", true},  {"0", false},     {"f", false},    {"F", false},    {"FALSE", false},
      {"false", false}, {"False", false}};
  for (const auto& [w, b] : kWords) {
    if (v == w) {
      *out = b;
      return true;
    }
  }
  return false;
}

bool parseInt(std::string_view v, int64_t* out) {
  int base = 10;
  bool neg = false;
  std::string_view s = v;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (u > (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}
}  // namespace

bool FlagSet::assign(Flag& f, std::string_view value, std::string* message) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      break;
    case Kind::kInt:
      if (!parseInt(value, static_cast<int64_t*>(f.target))) {
        *message = fmt::format("invalid value \"{}\" for flag -{}: parse error", value, f.name);
        return false;
      }
      break;
    case Kind::kBool:
      if (!parseBool(value, static_cast<bool*>(f.target))) {
        *message = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, f.name);
        return false;
      }
      break;
  }
  f.set = true;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') return Outcome::kOk;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) return Outcome::kOk;  // "--" ends the flags
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = fmt::format("bad flag syntax: {}", a);
      return Outcome::kError;
    }
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") return Outcome::kHelp;
      *message = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    if (f->kind == Kind::kBool) {
      if (!assign(*f, hasValue ? value : "true", message)) return Outcome::kError;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        *message = fmt::format("flag needs an argument: -{}", name);
        return Outcome::kError;
      }
      value = args[++i];
      places_.push_back({f->name, {i, 0}});
    } else {
      places_.push_back({f->name, {i, static_cast<size_t>(value.data() - args[i].data())}});
    }
    if (!assign(*f, value, message)) return Outcome::kError;
  }
  return Outcome::kOk;
}

std::vector<FlagSet::ValuePlace> FlagSet::ValuePlaces(std::string_view name) const {
  std::vector<ValuePlace> out;
  for (const auto& [flag, at] : places_) {
    if (flag == name) out.push_back(at);
  }
  return out;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    bool zero = f->defText.empty() || f->defText == "0" || f->defText == "false";
    if (!zero && !f->hideDefault) {
      line += f->kind == Kind::kString ? fmt::format(" (default \"{}\")", f->defText)
                                       : fmt::format(" (default {})", f->defText);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace quorvane::bridge
