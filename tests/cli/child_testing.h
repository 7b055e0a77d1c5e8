#pragma once
// Starting the program under test as a child process: argv, environment, standard input as a pipe,
// standard output and error collected in the background.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::testing {

struct RunResult {
  int status;
  std::string out, err;
};

class Child {
 public:
  // Starts `argv` with the current environment plus `env` (a value of "" removes the variable).
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env);
  ~Child();

  void WriteStdin(const std::string& data);
  void CloseStdin();
  void Signal(int sig);
  // Waits for the exit; gives the exit status (128+signal for a signal), -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  // Waits until standard output holds `text`; gives whether it appeared in time.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  // Once the child has ended: waits until its output, and that of any descendant still holding
  // the pipes, is read to the end.
  void Drain();
  std::string Stdout();
  std::string Stderr();
  int Pid() const { return pid_; }
  // The most memory the child held (its peak resident size), in KiB; known once it has ended.
  long PeakResidentKiB() const { return peakKiB_; }

 private:
  friend RunResult RunToEnd(const std::vector<std::string>&, const std::map<std::string, std::string>&,
                       const std::string&);
  struct Pipes;
  int pid_ = -1;
  int status_ = -2;
  long peakKiB_ = 0;
  std::unique_ptr<Pipes> pipes_;
};


// How long RunToEnd waits for the program to end: a sanitizer build's start alone can take
// several seconds on a busy machine, and a program that hangs is still caught well within the
// test's own limit.
inline constexpr std::chrono::seconds kRunToEndLimit{60};

// Runs to completion (kRunToEndLimit) and gives {status, stdout, stderr}.
RunResult RunToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& input = "");

}  // namespace quorvane::testing
