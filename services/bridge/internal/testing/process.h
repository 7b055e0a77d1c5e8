#pragma once
// Processes and the environment, as tests see them.

#include <optional>
#include <string>

namespace quorvane::testing {

// True once the process whose id `pidFile` holds has exited (a zombie or reaped); false while the
// file holds no id yet.
bool PidFileProcessExited(const std::string& pidFile);

// Sets (or, with no value, unsets) an environment variable for one scope; restores the old value
// after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  // nullptr unsets the variable.
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quorvane::testing
