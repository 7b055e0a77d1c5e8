#include "platform/crash.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <execinfo.h>
#include <unistd.h>

namespace quorvane::platform {

namespace {

int gCrashFd = -1;

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void report(const char* what) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  for (int fd : {gCrashFd, STDERR_FILENO}) {
    if (fd < 0) continue;
    writeAll(fd, "fatal error: ", 13);
    writeAll(fd, what, std::strlen(what));
    writeAll(fd, "\n\n", 2);
    ::backtrace_symbols_fd(frames, n, fd);
  }
}

void onSignal(int sig) {
  const char* name = "unexpected signal";
  switch (sig) {
    case SIGSEGV: name = "unexpected signal: segmentation violation (SIGSEGV)"; break;
    case SIGBUS: name = "unexpected signal: bus error (SIGBUS)"; break;
    case SIGFPE: name = "unexpected signal: floating-point exception (SIGFPE)"; break;
    case SIGILL: name = "unexpected signal: illegal instruction (SIGILL)"; break;
    case SIGABRT: name = "abort (SIGABRT)"; break;
  }
  report(name);
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  const char* what = "terminate called";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "uncaught exception";
    }
  }
  report(what);
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void InstallCrashReporter(int fd) {
  gCrashFd = fd;
  // Make backtrace() load its unwinder now, not inside a signal handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  std::set_terminate(onTerminate);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace quorvane::platform
