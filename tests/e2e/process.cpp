/*
 * Starts a program with posix_spawn, feeds its input and collects its output through pipes, and
 * turns its end into a ProcessResult. A single poll loop serves all the pipes, so neither side can
 * block the other by filling one of them. One deadline, fixed after the spawn, covers both that
 * loop and the wait that follows; a child that outlives it is killed and given a few more seconds
 * to be reaped.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/wait_exit.h"

namespace dramlet::e2e {
namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  // Resetting to -1 makes a second close do nothing, and poll skips negative descriptors, so a
  // finished pipe drops out of the loop by itself.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Names are compared up to the '=': an extra "PATH=/x" drops the inherited "PATH=/usr/bin", so
    // the child sees a single PATH.
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const std::string& x : extra) {
      overridden = overridden || x.substr(0, x.find('=')) == name;
    }
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The result points into `strings`, which must stay alive and unchanged until the spawn; the null
// at the end is what marks the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult RunProcess(const std::string& path, const ProcessOptions& options) {
  ProcessResult result;
  std::array<int, 2> out{-1, -1}, err{-1, -1}, in{-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on 0, 1
  // and 2 lose that flag and stay open.
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0 ||
      (options.Stdin && ::pipe2(in.data(), O_CLOEXEC) != 0)) {
    result.SpawnError = std::string("pipe: ") + std::strerror(errno);
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &in[0], &in[1]}) closeFd(*fd);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.Stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), options.Args.begin(), options.Args.end());
  std::vector<std::string> envStrings = mergedEnvironment(options.ExtraEnv);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held these write ends, its reads would never reach end of file, even after
  // the child had exited.
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(in[0]);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno.
    result.SpawnError = std::string("posix_spawn: ") + std::strerror(rc);
    for (int* fd : {&out[0], &err[0], &in[1]}) closeFd(*fd);
    return result;
  }

  // A child that stops reading its input must not make the test fail on SIGPIPE.
  if (in[1] >= 0) ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string input = options.Stdin.value_or("");
  std::size_t written = 0;
  // With nothing to write, closing now gives the child end of file at once.
  if (in[1] >= 0 && input.empty()) closeFd(in[1]);

  const Clock::time_point deadline = Clock::now() + options.Timeout;
  while (out[0] >= 0 || err[0] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.TimedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    std::array<pollfd, 3> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0},
                              pollfd{in[1], POLLOUT, 0}};
    // On EINTR the revents are still the zeros set above, so the round does nothing and the time
    // left is computed anew.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = i == 0 ? out[0] : err[0];
      std::string& sink = i == 0 ? result.Stdout : result.Stderr;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(fd);
      }
    }
    if (fds[2].revents != 0) {
      // The pipe may take only part: if 65536 of 100000 bytes go, the next round continues at
      // offset 65536.
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(in[1]);
    }
  }
  // Input may still be open here, since the loop ends once both outputs are closed.
  for (int* fd : {&out[0], &err[0], &in[1]}) closeFd(*fd);

  // Both pipes closed (or the child killed): the child is gone or going, but still bound the
  // wait, since it may have handed its descriptors to a process of its own.
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  std::optional<int> ended =
      dramlet::testing::WaitExit(pid, std::chrono::duration_cast<std::chrono::milliseconds>(left));
  if (!ended) {
    result.TimedOut = true;
    ::kill(pid, SIGKILL);
    ended = dramlet::testing::WaitExit(pid, std::chrono::seconds(5));
    if (!ended) return result;
  }
  const int status = *ended;
  // Exit code 3 gives ExitStatus 3 and Signal 0; death by SIGKILL leaves ExitStatus at -1 and sets
  // Signal to 9.
  if (WIFEXITED(status)) result.ExitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  return result;
}

}  // namespace dramlet::e2e
