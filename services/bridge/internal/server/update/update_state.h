#pragma once
// The update area's own state, shared by its rows and the restart task.

#include <atomic>

namespace quorvane::server {

// One bridge update at a time: the next one would write the same "E.new".
class UpdateState {
 public:
  // Takes the one place; false while another update holds it.
  bool tryBegin() {
    bool expected = false;
    return running_.compare_exchange_strong(expected, true);
  }
  // Gives the place back.
  void end() { running_ = false; }

 private:
  std::atomic<bool> running_{false};
};

}  // namespace quorvane::server
