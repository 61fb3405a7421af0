/*
 * Shrinks the view by what write(2) accepted, so a short write continues with the rest.
 */
#include "base/output.h"

#include <unistd.h>

#include <cerrno>

namespace dramlet {

int WriteAll(int fd, std::string_view data, std::atomic<std::size_t>* written) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // The interrupted call wrote nothing, so data stays as it is.
      if (errno == EINTR) continue;
      return errno;
    }
    const auto done = static_cast<std::size_t>(n);
    data.remove_prefix(done);
    if (written != nullptr) written->fetch_add(done, std::memory_order_release);
  }
  return 0;
}

}  // namespace dramlet
