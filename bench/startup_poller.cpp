// Times a program's start for bench/startup.sh, without the cost of a new process per try.
//
//   startup_poller floor <program> [args...]
//       starts the program (its output to /dev/null) and waits for it to end; prints the
//       microseconds from the start to its exit.
//   startup_poller answer <port> <program> [args...]
//       starts the program (standard input, output and error on /dev/null), then connects to
//       127.0.0.1:<port> in a tight loop and sends "OPTIONS /health" on each connection that
//       opens, until one gets a status line back; prints the microseconds from the start to
//       that answer and the program's process id, and leaves the program running.
//
// Exits with 1 when the program cannot be started, ends before it answers, or gives no answer
// within 30 seconds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGiveUp = std::chrono::seconds(30);

long long microsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Starts argv[0] with the standard descriptors on /dev/null; gives its pid, or -1.
pid_t spawnQuiet(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "startup_poller: cannot start %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

int measureFloor(char** argv) {
  const auto start = Clock::now();
  const pid_t pid = spawnQuiet(argv);
  if (pid < 0) return 1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::printf("%lld\n", microsSince(start));
  return 0;
}

// One try: connect, ask, and wait for the first bytes of a status line. True on an answer.
bool tryOnce(const sockaddr_in& addr, Clock::time_point giveUp) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    constexpr std::string_view kRequest =
        "OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(kRequest.size())) {
      // The listener may accept before the program serves it: the answer comes once it does.
      char buf[16];
      size_t got = 0;
      while (got < 9 && Clock::now() < giveUp) {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count());
        if (::poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
        const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      answered = got >= 9 && std::string_view(buf, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return answered;
}

int measureAnswer(int port, char** argv) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const auto start = Clock::now();
  const auto giveUp = start + kGiveUp;
  const pid_t pid = spawnQuiet(argv);
  if (pid < 0) return 1;
  while (Clock::now() < giveUp) {
    if (tryOnce(addr, giveUp)) {
      std::printf("%lld %d\n", microsSince(start), static_cast<int>(pid));
      return 0;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "startup_poller: %s ended before it answered\n", argv[0]);
      return 1;
    }
  }
  std::fprintf(stderr, "startup_poller: no answer on port %d\n", port);
  ::kill(pid, SIGTERM);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "floor" && argc > 2) return measureFloor(argv + 2);
  if (mode == "answer" && argc > 3) return measureAnswer(std::atoi(argv[2]), argv + 3);
  std::fprintf(stderr,
               "usage: startup_poller floor <program> [args...]\n"
               "       startup_poller answer <port> <program> [args...]\n");
  return 2;
}
