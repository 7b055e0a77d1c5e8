#include "child_testing.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvane::testing {

struct Child::Pipes {
  int in = -1;
  std::mutex mu;  // guards out and err
  std::condition_variable cv;
  std::string out, err;
  std::thread outReader, errReader;
};

namespace {
void readAll(int fd, std::mutex& mu, std::condition_variable& cv, std::string& sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mu);
      sink.append(buf, static_cast<size_t>(n));
    }
    cv.notify_all();
  }
  ::close(fd);
}
}  // namespace

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto child = std::unique_ptr<Child>(new Child);
  int rc = ::posix_spawn(&child->pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  child->pipes_ = std::make_unique<Pipes>();
  Pipes* p = child->pipes_.get();
  p->in = in[1];
  p->outReader = std::thread(readAll, out[0], std::ref(p->mu), std::ref(p->cv), std::ref(p->out));
  p->errReader = std::thread(readAll, err[0], std::ref(p->mu), std::ref(p->cv), std::ref(p->err));
  return child;
}

Child::~Child() {
  if (status_ == -2 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  CloseStdin();
  if (pipes_) {
    if (pipes_->outReader.joinable()) pipes_->outReader.join();
    if (pipes_->errReader.joinable()) pipes_->errReader.join();
  }
}

void Child::WriteStdin(const std::string& data) {
  if (pipes_->in >= 0) (void)!::write(pipes_->in, data.data(), data.size());
}

void Child::CloseStdin() {
  if (pipes_ && pipes_->in >= 0) {
    ::close(pipes_->in);
    pipes_->in = -1;
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0 && status_ == -2) ::kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (status_ != -2) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    struct rusage usage {};
    pid_t r = ::wait4(pid_, &st, WNOHANG, &usage);
    if (r == pid_) {
      peakKiB_ = usage.ru_maxrss;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(pipes_->mu);
  return pipes_->cv.wait_for(lock, timeout,
                             [&] { return pipes_->out.find(text) != std::string::npos; });
}

void Child::Drain() {
  if (pipes_->outReader.joinable()) pipes_->outReader.join();
  if (pipes_->errReader.joinable()) pipes_->errReader.join();
}

std::string Child::Stdout() {
  std::lock_guard lock(pipes_->mu);
  return pipes_->out;
}

std::string Child::Stderr() {
  std::lock_guard lock(pipes_->mu);
  return pipes_->err;
}

RunResult RunToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& input) {
  auto c = Child::Start(argv, env);
  if (!c) return {-1, "", "spawn failed"};
  c->WriteStdin(input);
  c->CloseStdin();
  int st = c->Wait(kRunToEndLimit);
  if (st == -1) c->Signal(SIGKILL);
  c->Wait(std::chrono::seconds(5));
  c->Drain();
  return {st, c->Stdout(), c->Stderr()};
}

}  // namespace quorvane::testing
