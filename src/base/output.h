// Writing to a file descriptor until everything is out: the one write loop of the client (the
// log's outputs, the per-turn writer, standard output and error).
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace dramlet {

// Writes all of `data` to `fd` with as many write(2) calls as it takes, again after EINTR.
// Returns 0, or the errno of the write(2) that failed; the bytes before it are out. With
// `written`, the bytes of each write(2) are added to it as soon as they are out, so that a
// signal handler can tell what is left. Makes only async-signal-safe calls. A caller with
// nowhere to report a failure (a standard stream) may drop the result.
int WriteAll(int fd, std::string_view data, std::atomic<std::size_t>* written = nullptr);

}  // namespace dramlet
