#include "platform/cancellable_read.h"

#include <chrono>
#include <future>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(CancellableReader, ReadsWhatArrivesAndTheEndOfInput) {
  Pipe p;
  auto reader = CancellableReader::Open(p.fds[0], base::Context::Background());
  ASSERT_TRUE(reader);
  ASSERT_EQ(::write(p.fds[1], "line\n", 5), 5);
  char buf[16];
  auto n = (*reader)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "line\n");
  ::close(p.fds[1]);
  p.fds[1] = -1;
  n = (*reader)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// A read that waits on silent input ends with the context, and a reader opened on an ended
// context reads nothing.
TEST(CancellableReader, AWaitingReadEndsWithItsContext) {
  Pipe p;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto reader = CancellableReader::Open(p.fds[0], ctx);
  ASSERT_TRUE(reader);
  auto waiting = std::async(std::launch::async, [&] {
    char buf[16];
    return (*reader)->Read(buf, sizeof buf);
  });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the read outlived its context";
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "context canceled");

  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  auto late = CancellableReader::Open(p.fds[0], ctx);
  ASSERT_TRUE(late);
  char buf[4];
  EXPECT_FALSE((*late)->Read(buf, sizeof buf));
}

}  // namespace
}  // namespace quorvane::platform
