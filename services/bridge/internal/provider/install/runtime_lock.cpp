// One install at a time per runtime folder: a gate per folder inside this process, and an flock
// on "<R>/.tmp/.install.lock" against another bridge process using the same folder.

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/files.h"
#include "base/mutex.h"
#include "base/timing.h"
#include "platform/file_lock.h"
#include "procutil/runtime_dir.h"
#include "provider/install/runtime_install.h"

namespace quorvane::provider {
namespace {

struct Gate {
  base::Mutex mu;
  base::CondVar cv;
  bool held GUARDED_BY(mu) = false;
  int waiters GUARDED_BY(mu) = 0;
};

base::Mutex gatesMu;  // taken before a gate's own mu
// By runtime folder; never shrinks.
std::map<std::string, std::shared_ptr<Gate>> gates GUARDED_BY(gatesMu);

std::shared_ptr<Gate> gateFor(const std::string& dir) {
  base::MutexLock lock(gatesMu);
  auto& g = gates[dir];
  if (!g) g = std::make_shared<Gate>();
  return g;
}

void release(Gate& gate) {
  {
    base::MutexLock lock(gate.mu);
    gate.held = false;
  }
  gate.cv.NotifyAll();
}

class HeldLock : public RuntimeInstallLock {
 public:
  HeldLock(std::shared_ptr<Gate> gate, int fd) : gate_(std::move(gate)), fd_(fd) {}
  ~HeldLock() override {
    platform::Unlock(fd_);
    platform::CloseFd(fd_);
    release(*gate_);
  }

 private:
  std::shared_ptr<Gate> gate_;
  int fd_;
};

base::Error contextError(const base::ContextPtr& ctx) {
  auto err = ctx->Err();
  return err ? *err : base::Error::Canceled();
}

}  // namespace

base::Result<std::unique_ptr<RuntimeInstallLock>> lockRuntimeInstall(const base::ContextPtr& ctx) {
  const base::ContextPtr c = ctx ? ctx : base::Context::Background();
  const std::string root = procutil::GetRuntimeDir();
  const std::string tmp = root + "/.tmp";
  if (auto st = base::MakeMissingDirs(tmp, 0755); !st) return base::Fail(st.error());
  if (auto st = procutil::checkRuntimeDirSafe(root); !st) return base::Fail(st.error());
  if (auto st = procutil::checkRuntimeDirSafe(tmp); !st) return base::Fail(st.error());

  std::shared_ptr<Gate> gate = gateFor(root);
  // Wakes the wait below when the context ends (runs at once when it already has).
  const uint64_t watch = c->OnDone([gate] {
    base::MutexLock lock(gate->mu);
    gate->cv.NotifyAll();
  });
  bool taken = false;
  {
    base::MutexLock lock(gate->mu);
    ++gate->waiters;
    while (gate->held && !c->Done()) gate->cv.Wait(gate->mu);
    --gate->waiters;
    if (!c->Done()) {
      gate->held = true;
      taken = true;
    }
  }
  c->RemoveOnDone(watch);
  if (!taken) return base::Fail(contextError(c));

  const std::string lockPath = tmp + "/.install.lock";
  int fd = platform::OpenLockFile(lockPath, 0600);
  if (fd < 0) {
    int e = errno;
    release(*gate);
    return base::Failf("open {}: {}", lockPath, std::strerror(e));
  }
  // Another bridge process on the same folder: wait for it, as long as the context lasts.
  while (!platform::TryLockExclusive(fd)) {
    if (c->WaitFor(base::Timing().runtimeLockPoll)) {
      platform::CloseFd(fd);
      release(*gate);
      return base::Fail(contextError(c));
    }
  }
  return std::unique_ptr<RuntimeInstallLock>(new HeldLock(gate, fd));
}

int RuntimeInstallWaitersForTest() {
  base::MutexLock lock(gatesMu);
  int n = 0;
  for (auto& [dir, gate] : gates) {
    base::MutexLock g(gate->mu);
    n += gate->waiters;
  }
  return n;
}

}  // namespace quorvane::provider
