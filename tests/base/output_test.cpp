#include "base/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace dramlet {
namespace {

// More than a pipe holds at once, so the write takes several write(2) calls while a reader
// drains the pipe; the counter ends at the whole size.
TEST(WriteAll, WritesEverythingAndCountsWhatIsOut) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string data(1 << 20, 'x');
  std::string read;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) read.append(buf, n);
  });
  std::atomic<std::size_t> written{5};
  EXPECT_EQ(WriteAll(fds[1], data, &written), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(read, data);
  EXPECT_EQ(written.load(), 5 + data.size());
}

TEST(WriteAll, GivesTheErrnoOfTheFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  std::atomic<std::size_t> written{0};
  EXPECT_EQ(WriteAll(fds[1], "lost", &written), EBADF);
  EXPECT_EQ(written.load(), 0u);
  EXPECT_EQ(WriteAll(fds[1], ""), 0) << "nothing to write, nothing written";
}

}  // namespace
}  // namespace dramlet
