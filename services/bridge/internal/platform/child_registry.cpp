#include "platform/child_registry.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/mutex.h"
#include "base/timing.h"
#include "platform/process_tree.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quorvane::platform {
namespace {

// This boot's id: a pid and start time name the same process only within one boot.
std::string BootID() {
  auto text = base::ReadFile("/proc/sys/kernel/random/boot_id");
  return text ? std::string(base::TrimSpace(*text)) : "";
}

struct Orphan {
  int pidfd = -1;
  Descendants rule = Descendants::kKeep;
};

class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();  // never destroyed: its thread runs to the exit
    return *r;
  }

  bool adopt(const std::string& recordFile) {
    base::MutexLock lock(mu_);
    if (enabled_) return true;
    recordFile_ = recordFile;
    boot_ = BootID();
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      base::Logf("[platform] child subreaper: {}", std::strerror(errno));
      return false;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      base::Logf("[platform] orphan watch: eventfd: {}", std::strerror(errno));
      return false;
    }
    // The orphan watch lives as long as the process, as the registry does: no task group outlives
    // it to join it.
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& e) {
      base::Logf("[platform] orphan watch: {}", e.what());
      return false;
    }
    enabled_ = true;
    return true;
  }

  int forkRegistered(const std::function<int()>& fork, Descendants rule) {
    base::MutexLock lock(mu_);
    const int pid = fork();
    if (pid > 0) {
      spawned_[pid] = rule;
      if (rule != Descendants::kLetGo) watchLocked(pid);
    }
    return pid;
  }

  void childExited(int pid) {
    base::MutexLock lock(mu_);
    if (auto it = spawned_.find(pid); it != spawned_.end()) ended_.push_back(it->second);
    lookLocked();
  }

  int reap(int pid, bool block) {
    base::MutexLock lock(mu_);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return -2;  // still running
    spawned_.erase(pid);
    unwatchLocked(pid);
    return r == pid ? status : -1;
  }

  void endOrphans() {
    base::MutexLock lock(mu_);
    for (const auto& [pid, orphan] : orphans_) {
      if (orphan.rule != Descendants::kLetGo) (void)EndTree(pid);
    }
    if (!recordFile_.empty()) ::unlink(recordFile_.c_str());
    recordFile_.clear();  // no later write brings it back
  }

 private:
  Registry() = default;

  static Descendants stronger(Descendants a, Descendants b) {
    return static_cast<int>(a) > static_cast<int>(b) ? a : b;
  }

  // Looks for arrivals: children of this process that the spawner did not make and that are not
  // adopted yet. They came from what ended since the last look (the rules in ended_), or from a
  // spawned child that has exited and is not reaped yet; the strongest rule among those is
  // theirs. One that arrives with nothing ended is kept.
  void lookLocked() REQUIRES(mu_) {
    if (!enabled_) {
      ended_.clear();
      return;
    }
    const int self = getpid();
    const std::vector<ProcEntry> procs = ScanProcesses();
    bool anyEnded = !ended_.empty();
    Descendants rule = Descendants::kLetGo;
    for (Descendants r : ended_) rule = stronger(rule, r);
    ended_.clear();
    for (const auto& p : procs) {
      if (p.ppid != self || p.state != 'Z') continue;
      if (auto it = spawned_.find(p.pid); it != spawned_.end()) {
        rule = stronger(rule, it->second);
        anyEnded = true;
      }
    }
    if (!anyEnded) rule = Descendants::kKeep;
    bool added = false;
    for (const auto& p : procs) {
      if (p.ppid != self || spawned_.count(p.pid) != 0 || orphans_.count(p.pid) != 0) continue;
      // A child of this process, not reaped: its pid is its own until the reap.
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
      if (fd < 0) continue;
      orphans_[p.pid] = Orphan{fd, rule};
      added = true;
      if (rule == Descendants::kEnd) (void)EndTree(p.pid);
      if (rule == Descendants::kKeep) {
        WatchAfterBridge(p.pid, p.start);
        watched_[p.pid] = p.start;
        recordDirty_ = true;
      }
    }
    if (added) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }
  }

  // Waits for the adopted orphans' exits (and looks again at each, and every orphanScan in any
  // case), reaping each one that exited after its arrivals were dealt with.
  void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<int> pids;
      {
        base::MutexLock lock(mu_);
        fds.push_back({wakeFd_, POLLIN, 0});
        pids.push_back(0);
        for (const auto& [pid, orphan] : orphans_) {
          fds.push_back({orphan.pidfd, POLLIN, 0});
          pids.push_back(pid);
        }
      }
      const auto every = base::Timing().orphanScan.count();
      int rc = poll(fds.data(), fds.size(), static_cast<int>(every));
      if (rc < 0 && errno != EINTR) {
        base::Logf("[platform] orphan watch: poll: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(every));
      }
      std::optional<std::pair<std::string, std::string>> record;  // file, content
      base::MutexLock lock(mu_);
      if (fds[0].revents != 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
      }
      std::vector<int> exited;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = orphans_.find(pids[i]);
        if (it == orphans_.end()) continue;
        ended_.push_back(it->second.rule);
        exited.push_back(pids[i]);
      }
      lookLocked();
      for (int pid : exited) {
        const Orphan orphan = orphans_[pid];
        siginfo_t info{};
        int r;
        do {
          r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(orphan.pidfd), &info,
                     WEXITED);
        } while (r != 0 && errno == EINTR);
        ::close(orphan.pidfd);
        orphans_.erase(pid);
        unwatchLocked(pid);
      }
      record = recordLocked();
      // Written without the lock: a spawn does not wait for the disk.
      lock.Unlock();
      if (record) {
        if (auto st = base::WriteFileAtomic(record->first, record->second); !st) {
          base::Logf("[platform] {}: {}", record->first, st.error().Message());
        }
      }
    }
  }

  // A process whose tree ends with the bridge: it goes into the record.
  void watchLocked(int pid) REQUIRES(mu_) {
    ProcEntry e;
    if (!ReadProcEntry(pid, &e)) return;
    watched_[pid] = e.start;
    recordDirty_ = true;
  }

  void unwatchLocked(int pid) REQUIRES(mu_) {
    if (watched_.erase(pid) != 0) recordDirty_ = true;
  }

  // The record file and its content when it changed:
  // {"boot": <boot id>, "processes": [{"pid", "start"}...]}.
  std::optional<std::pair<std::string, std::string>> recordLocked() REQUIRES(mu_) {
    if (!recordDirty_ || recordFile_.empty()) return std::nullopt;
    recordDirty_ = false;
    base::Json list = base::Json::array();
    for (const auto& [pid, start] : watched_) list.push_back({{"pid", pid}, {"start", start}});
    base::Json record = {{"boot", boot_}, {"processes", std::move(list)}};
    return std::pair{recordFile_, base::EncodeJsonIndented(record)};
  }

  base::Mutex mu_;
  bool enabled_ GUARDED_BY(mu_) = false;
  int wakeFd_ = -1;  // set once, before the thread starts
  std::unordered_map<int, Descendants> spawned_ GUARDED_BY(mu_);  // not reaped yet
  std::unordered_map<int, Orphan> orphans_ GUARDED_BY(mu_);       // adopted, not reaped yet
  std::vector<Descendants> ended_ GUARDED_BY(mu_);  // the rules of what ended since the last look
  std::string recordFile_ GUARDED_BY(mu_);
  std::string boot_ GUARDED_BY(mu_);
  std::map<int, uint64_t> watched_ GUARDED_BY(mu_);  // pid -> start time: the record's content
  bool recordDirty_ GUARDED_BY(mu_) = false;
};

// At most this much of a record file is read.
constexpr size_t kRecordLimit = 1 << 20;

}  // namespace

bool AdoptOrphans(const std::string& recordFile) { return Registry::Get().adopt(recordFile); }

int EndLeftBehind(const std::string& recordFile) {
  // A regular file of the data folder, not followed through a link, read with a bound.
  const int fd = ::open(recordFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[8192];
    ssize_t n;
    while (text.size() < kRecordLimit && (n = ::read(fd, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  ::unlink(recordFile.c_str());
  auto record = base::ParseJson(text);
  if (!record || !record->is_object()) return 0;
  const std::string boot = BootID();
  if (boot.empty() || record->value("boot", "") != boot) return 0;
  int ended = 0;
  for (const auto& p : record->value("processes", base::Json::array())) {
    if (!p.is_object()) continue;
    const int pid = p.value("pid", 0);
    const uint64_t start = p.value("start", uint64_t{0});
    ProcEntry e;
    if (pid <= 1 || !ReadProcEntry(pid, &e) || e.start != start || e.state == 'Z') continue;
    if (EndTree(pid)) ++ended;
  }
  return ended;
}

int ForkRegistered(const std::function<int()>& fork, Descendants rule) {
  return Registry::Get().forkRegistered(fork, rule);
}

void ChildExited(int pid) { Registry::Get().childExited(pid); }

int ReapChild(int pid) { return Registry::Get().reap(pid, true); }

bool ReapIfExited(int pid) { return Registry::Get().reap(pid, false) != -2; }

void EndAdoptedOrphans() { Registry::Get().endOrphans(); }

}  // namespace quorvane::platform
