// Waiting for a child process to end, woken by the end itself (a pidfd that becomes readable),
// for tests and tools that start programs and stop them again.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace dramlet::testing {

// Waits `limit` at most for the child `pid` to end and reaps it. Returns its wait status, or
// nothing when it still runs then (or is not a child of this process).
inline std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  // By system call: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage for C++.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd exited{fd, POLLIN, 0};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int rc = poll(&exited, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (rc >= 0 || errno != EINTR) break;
    }
    close(fd);
  }
  int status = 0;
  pid_t done = 0;
  do {
    done = waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid) return status;
  return std::nullopt;
}

// Asks the child `pid` to end (SIGTERM), gives it `limit`, then kills it (SIGKILL); reaps it.
inline void StopChild(pid_t pid, std::chrono::milliseconds limit) {
  kill(pid, SIGTERM);
  if (WaitExit(pid, limit)) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace dramlet::testing
