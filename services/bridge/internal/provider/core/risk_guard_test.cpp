#include "provider/core/risk_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::provider {
namespace {

constexpr const char* kRmRf = "强制递归删除文件 (rm -rf)";
constexpr const char* kRemoveItem = "强制递归删除目录 (Remove-Item / del)";
constexpr const char* kPushForce = "强制推送覆盖远端分支 (git push --force)";
constexpr const char* kResetHard = "强制重置工作区丢弃本地改动 (git reset --hard)";
constexpr const char* kClean = "永久清理未跟踪文件 (git clean -f)";
constexpr const char* kDrop = "破坏性数据库表/库删除操作 (DROP/TRUNCATE)";
constexpr const char* kDisk = "磁盘格式化或底层覆写命令";
constexpr const char* kShutdown = "系统关机或重启命令";
constexpr const char* kChmod = "递归放开全目录 777 权限";

struct RiskCase {
  const char* text;
  const char* level;  // nullptr: no match
  const char* reason;
};

TEST(RiskGuard, RuleTable) {
  const RiskCase cases[] = {
      {"", nullptr, nullptr},
      {" \t\n ", nullptr, nullptr},
      {"RM -RF /tmp/x", "critical", kRmRf},
      {"rm -fr build", "critical", kRmRf},
      {"rm -r -f build", nullptr, nullptr},  // r and f in two clusters
      {"git push -f origin main", "high", kPushForce},
      {"git push origin main --force-with-lease", "high", kPushForce},
      {"git push origin main", nullptr, nullptr},
      {"git push origin main\n--force", nullptr, nullptr},  // the option must be on the same line
      {"git reset --hard HEAD~1", "high", kResetHard},
      {"git clean -fd", "high", kClean},
      {"git clean -n", nullptr, nullptr},
      {"shutdown /s /t 0", "critical", kShutdown},
      {"please run sudo reboot", "critical", kShutdown},
      {"shutdown now", nullptr, nullptr},
      {"reboot\n", "critical", kShutdown},  // trailing white space is trimmed first
      {"format c:", "critical", kDisk},
      {"dd if=/dev/zero of=/dev/sda", "critical", kDisk},
      {"mkfs.ext4 /dev/sdb1", "critical", kDisk},
      {"chmod -r 777 .", "high", kChmod},
      {"rm -rf dist && git push --force", "critical", kRmRf},  // first rule in table order wins
      {"Remove-Item -Force -Recurse x", nullptr, nullptr},
      {"Remove-Item x -Recurse -Force", "critical", kRemoveItem},
      {"del /f /s /q C:\\tmp", "critical", kRemoveItem},
      {"del /s /f /q C:\\tmp", nullptr, nullptr},
      {"DROP TABLE users;", "critical", kDrop},
      {"kubectl delete pod web", "high", "删除 Kubernetes 资源 (kubectl delete)"},
      {"docker system prune -a", "high", "清理 Docker 镜像与容器数据 (docker system prune)"},
      {"farm -rf", nullptr, nullptr},  // \b: "rm" inside a word is not the command
  };
  for (const RiskCase& c : cases) {
    SCOPED_TRACE(c.text);
    RiskVerdict v = EvaluateHighRisk(c.text);
    if (c.level == nullptr) {
      EXPECT_EQ(v, RiskVerdict{});
    } else {
      EXPECT_EQ(v, (RiskVerdict{true, c.level, c.reason}));
    }
  }
}

TEST(RiskGuard, LinearTimeOnHostileInput) {
  // A long text full of near-misses stays fast (no backtracking blow-up).
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "rm -rrrrrrrrrr git push ";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(EvaluateHighRisk(text).matched);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quorvane::provider
