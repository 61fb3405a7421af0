#include "base/process.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace dramlet {

void ConfigureProcess() {
  constexpr int kMiB = 1024 * 1024;
  mallopt(M_TRIM_THRESHOLD, 16 * kMiB);
  mallopt(M_TOP_PAD, 1 * kMiB);
  mallopt(M_MMAP_THRESHOLD, 4 * kMiB);

  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

TakenSignals::TakenSignals(std::initializer_list<int> signals) {
  saved_.reserve(signals.size());
  for (const int sig : signals) {
    struct sigaction found {};
    sigaction(sig, nullptr, &found);
    saved_.emplace_back(sig, found);
  }
}

bool TakenSignals::WasIgnored(int sig) const {
  for (const auto& [taken, found] : saved_) {
    if (taken == sig) return found.sa_handler == SIG_IGN;
  }
  return false;
}

void TakenSignals::HandBack(const std::function<void()>& release) {
  if (handedBack_) return;
  handedBack_ = true;
  sigset_t taken;
  sigemptyset(&taken);
  for (const auto& [sig, found] : saved_) sigaddset(&taken, sig);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &taken, &before);
  if (release) release();
  for (const auto& [sig, found] : saved_) sigaction(sig, &found, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace dramlet
