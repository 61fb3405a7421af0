// A child process for tests that talk to the local tools and the client while they run: its
// standard streams on pipes, output collected as it comes, every wait bounded, and the child
// killed when the object goes. The child's environment is the parent's without any proxy
// variable or SSL_CERT_DIR, plus the variables given.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dramlet::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with `input` on its standard input, which is then closed.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& setEnv, const std::string& input) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      startError_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper.ends_with("_PROXY") || upper == "SSL_CERT_DIR" || setEnv.count(name) != 0) {
        continue;
      }
      env.push_back(entry);
    }
    for (const auto& [name, value] : setEnv) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argvp;
    for (std::string& a : args) argvp.push_back(a.data());
    argvp.push_back(nullptr);

    int rc = posix_spawn(&pid_, argvp[0], &actions, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      startError_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
      pid_ = -1;
    }
    // A child that does not read its input must not block the parent: write without waiting.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
      startError_ = "cannot write the input of " + argv[0];
    }
    close(in[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
  }

  ~ChildProcess() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::string& startError() const { return startError_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exit_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The exit status, or 128 + the signal that ended it; empty while it runs.
  std::optional<int> exitStatus() const { return exit_; }

  void addFds(std::vector<pollfd>& fds) const {
    if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
    if (errFd_ >= 0) fds.push_back({errFd_, POLLIN, 0});
  }

  // Collects what output is there and notes an exit (once both pipes are at their end).
  void drain() {
    readAll(outFd_, out_);
    readAll(errFd_, err_);
    if (running() && outFd_ < 0 && errFd_ < 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
  }

 private:
  static void readAll(int& fd, std::string& into) {
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
        fd = -1;
      }
      return;
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string startError_;
  std::string out_;
  std::string err_;
  std::optional<int> exit_;
};

// Collects the output of all `children` until `done()` holds or `limit` has passed; says
// whether `done()` held.
inline bool PumpUntil(const std::vector<std::unique_ptr<ChildProcess>>& children,
                      const std::function<bool()>& done,
                      std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    for (const auto& c : children) c->drain();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::vector<pollfd> fds;
    for (const auto& c : children) c->addFds(fds);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int ms = std::clamp(static_cast<int>(left.count()), 1, 50);
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
      poll(fds.data(), fds.size(), ms);
    }
  }
}

}  // namespace dramlet::testing
