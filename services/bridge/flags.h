#pragma once
// The command-line flag parser: one or two dashes and the flag name, then the value after a blank
// or "="; boolean flags need no value. Parsing stops at the first argument that is not a flag
// or after "--".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::bridge {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // `hideDefault`: the default is not shown in the flag list (it may come from a secret).
  void String(std::string name, std::string* target, std::string def, std::string usage,
              bool hideDefault = false);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses the arguments after the program name. On kError, `message` holds the reason.
  Outcome Parse(const std::vector<std::string>& args, std::string* message);
  // Whether the flag was given on the command line.
  bool WasSet(std::string_view name) const;
  // Where the values given to a flag stood in the parsed arguments: the argument's index and
  // the byte in it where the value begins (after "=" of "-name=value", else 0).
  struct ValuePlace {
    size_t arg;
    size_t offset;
  };
  std::vector<ValuePlace> ValuePlaces(std::string_view name) const;
  // "Usage of <program>:" and every flag in name order with its type, help and default.
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string defText;
    std::string usage;
    bool hideDefault = false;
    bool set = false;
  };
  Flag* find(std::string_view name);
  bool assign(Flag& f, std::string_view value, std::string* message);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::pair<std::string, ValuePlace>> places_;  // flag name, where its value stood
};

}  // namespace quorvane::bridge
