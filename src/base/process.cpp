/*
 * Fixes malloc's limits, which stops glibc adjusting them itself, then raises the open-file limit.
 */
#include "base/process.h"

#include <malloc.h>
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
  // Raising the soft limit up to the hard one needs no privilege.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace dramlet
