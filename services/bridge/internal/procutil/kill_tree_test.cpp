#include "procutil/proc_scan.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::procutil {
namespace {

using ::testing::ElementsAre;

// The tree of 100: its descendants, members of its group and their descendants; nothing
// from another group whose parent is outside the tree.
TEST(ProcScanTest, TreeOfFollowsParentsAndGroup) {
  std::vector<ProcEntry> procs = {
      {100, 1, 100, 'S'},  // root (its own group)
      {101, 100, 100, 'S'},
      {102, 101, 102, 'S'},  // grandchild in a group of its own
      {103, 102, 103, 'S'},  // and its child
      {200, 1, 100, 'S'},    // reparented to init, still in the root's group
      {201, 200, 201, 'S'},  // its child
      {300, 1, 300, 'S'},    // unrelated
      {301, 300, 300, 'S'},
  };
  auto tree = TreeOf(100, procs);
  EXPECT_THAT(std::vector<int>(tree.begin(), tree.end()),
              ElementsAre(100, 101, 102, 103, 200, 201));
}

TEST(ProcScanTest, ScanSeesThisProcess) {
  bool found = false;
  for (const auto& p : ScanProcesses()) {
    if (p.pid == getpid()) {
      found = true;
      EXPECT_EQ(p.ppid, getppid());
      EXPECT_EQ(p.pgrp, getpgrp());
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorvane::procutil
