#include "httpx/close_watcher.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/mutex.h"

namespace quorvane::httpx::detail {

namespace {

class CloseWatcher {
 public:
  CloseWatcher() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      base::Logf("httpx: cannot watch connections for hang-up: epoll_create1: {}",
                 std::strerror(errno));
      return;
    }
    // The thread lives as long as the process; it holds no resources worth releasing.
    std::thread([this] { run(); }).detach();
  }

  uint64_t Watch(int fd, std::function<void()> fn) {
    if (epfd_ < 0) return 0;
    base::MutexLock lock(mu_);
    uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      base::Logf("httpx: cannot watch connection for hang-up: epoll_ctl: {}", std::strerror(errno));
      return 0;
    }
    entries_.emplace(id, Entry{fd, std::move(fn)});
    return id;
  }

  void Stop(uint64_t id) {
    if (id == 0) return;
    base::MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
      entries_.erase(it);
      return;
    }
    if (std::this_thread::get_id() == threadId_) return;
    while (running_ == id) idle_.Wait(mu_);
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> fn;
  };

  void run() {
    {
      base::MutexLock lock(mu_);
      threadId_ = std::this_thread::get_id();
    }
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        base::Logf("httpx: connection hang-up watcher stopped: epoll_wait: {}", std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        std::function<void()> fn;
        {
          base::MutexLock lock(mu_);
          auto it = entries_.find(id);
          if (it == entries_.end()) continue;  // stopped after the event was collected
          ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
          fn = std::move(it->second.fn);
          entries_.erase(it);
          running_ = id;
        }
        fn();
        {
          base::MutexLock lock(mu_);
          running_ = 0;
        }
        idle_.NotifyAll();
      }
    }
  }

  int epfd_ = -1;
  base::Mutex mu_;
  base::CondVar idle_;  // signalled when a callback has finished
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  uint64_t running_ GUARDED_BY(mu_) = 0;  // id of the callback being run, 0 if none
  std::thread::id threadId_ GUARDED_BY(mu_);
};

CloseWatcher& watcher() {
  static CloseWatcher* w = new CloseWatcher();  // never destroyed: its thread may still run
  return *w;
}

}  // namespace

uint64_t WatchFdClose(int fd, std::function<void()> fn) { return watcher().Watch(fd, std::move(fn)); }

void StopWatchFdClose(uint64_t id) {
  if (id != 0) watcher().Stop(id);
}

}  // namespace quorvane::httpx::detail
