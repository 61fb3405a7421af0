#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "log/log.h"

namespace dramlet::log {
namespace {

// Points standard error at a pipe for one scope.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
  }
  ~CapturedStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(read_);
  }

  // What has been written so far (every write has returned, so it is all in the pipe).
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) break;
      const ssize_t n = read(read_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int read_ = -1;
  int saved_ = -1;
};

// One test: the handles are process-wide, and "before installLogger" happens only once.
TEST(GlobalLogger, DiscardsUntilInstalledThenBothHandlesWriteTheSameRecords) {
  CapturedStderr err;
  const Error failure("failed");
  EXPECT_FALSE(Structured().Enabled(Level::kError));
  EXPECT_FALSE(Convenience().Enabled(Level::kError));
  Structured().Error("unable to read simulation session token", {Err(failure)});
  Convenience().Info("ws read", {Text("action", "pong")});
  EXPECT_EQ(err.Drain(), "");

  auto built = buildLogger(false);
  ASSERT_TRUE(built.ok());
  installLogger(std::move(*built));

  // Same call, same line, through each handle.
  const int line = __LINE__ + 2;
  for (const Logger* handle : {&Structured(), &Convenience()}) {
    handle->Info("running activity", {Text("action", "pong"), Int("port", 8080)});
    handle->Debug("ws read", {Text("action", "pong")});
  }
  const std::string out = err.Drain();
  const std::string tail = "\tINFO\tlog/global_test.cpp:" + std::to_string(line) +
                           "\trunning activity\t{\"action\": \"pong\", \"port\": 8080}\n";
  const std::string timeRe =
      R"([0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]{3}(Z|[+-][0-9]{4}))";
  EXPECT_THAT(out, ::testing::ContainsRegex("^" + timeRe + "\t"));
  const auto first = out.find('\n');
  ASSERT_NE(first, std::string::npos);
  const std::string a = out.substr(0, first + 1);
  const std::string b = out.substr(first + 1);
  EXPECT_EQ(a.substr(a.find('\t')), tail);
  EXPECT_EQ(b.substr(b.find('\t')), tail);

  // The debug build of the logger writes debug records.
  auto debug = buildLogger(true);
  ASSERT_TRUE(debug.ok());
  (*debug)->Debug("os interrupt");
  EXPECT_THAT(err.Drain(), ::testing::EndsWith("\tDEBUG\tlog/global_test.cpp:" +
                                               std::to_string(__LINE__ - 2) + "\tos interrupt\n"));
}

}  // namespace
}  // namespace dramlet::log
