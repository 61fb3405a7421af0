#include "record/recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "log/log.h"

namespace dramlet::record {
namespace {

Error openError(const std::string& path, int err) {
  if (err == EEXIST) {
    return Error("recording file " + path + " already exists (--record-append adds to it)");
  }
  return Error("open " + path + ": " + std::strerror(err));
}

bool isPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// write(2) to a pipe or socket whose reader has gone, without the SIGPIPE that would end the
// process: the signal is blocked on this thread for the call and, when raised, taken back
// before it is unblocked. The write then fails with EPIPE like any other.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly;
  sigset_t old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  const bool wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return openError(path, errno);
  off_t size = 0;
  bool endsCut = false;
  if (append) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) size = st.st_size;
    char last = '\n';
    if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1) endsCut = last != '\n';
  }
  return std::unique_ptr<Recorder>(new Recorder(fd, path, !append, size, endsCut));
}

Recorder::Recorder(int fd, std::string path) : fd_(fd), path_(std::move(path)), pipe_(isPipe(fd)) {}

Recorder::Recorder(int fd, std::string path, bool created, off_t sizeAtOpen, bool endsCut)
    : fd_(fd),
      path_(std::move(path)),
      created_(created),
      sizeAtOpen_(sizeAtOpen),
      endsCut_(endsCut),
      pipe_(isPipe(fd)) {}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

void Recorder::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void Recorder::Start(const Header& header) {
  std::string line;
  if (std::exchange(endsCut_, false)) line.push_back('\n');
  AppendHeaderLine(line, header);
  {
    std::lock_guard lock(mu_);
    line.insert(0, batch_);
    batch_ = std::move(line);
  }
  Flush();
}

Recorder::Pending Recorder::Received(std::string request) {
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now(), std::move(request)};
}

void Recorder::Answered(const Pending& pending, std::string_view answer) {
  if (Stopped()) return;
  const std::chrono::duration<double, std::milli> took =
      std::chrono::steady_clock::now() - pending.since;
  const std::string receivedAt = FormatTime(pending.receivedAt);
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (batch_.empty()) wake = wake_;
    AppendEntryLine(batch_, receivedAt, took.count(), pending.request, answer);
  }
  if (wake) wake();
}

void Recorder::Flush() {
  std::string out;
  {
    std::lock_guard lock(mu_);
    out.swap(batch_);
  }
  if (out.empty() || Stopped()) return;

  // A file removed during the session takes writes without a failure; they would be lost.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) {
    return stop(Error("recording file " + path_ + " was removed"));
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = pipe_ ? writeWithoutSigpipe(fd_, out.data() + done, out.size() - done)
                            : ::write(fd_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // Whole lines only: what went out of this batch is taken back.
      if (done > 0) {
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(done)) (void)::ftruncate(fd_, end - static_cast<off_t>(done));
      }
      return stop(Error("write " + path_ + ": " + std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
}

void Recorder::stop(const Error& error) {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    std::string().swap(batch_);
  }
  log::Structured().Error("recording stopped", {log::Err(error)});
}

void Recorder::Discard() {
  stopped_.store(true);
  {
    std::lock_guard lock(mu_);
    std::string().swap(batch_);
  }
  if (created_) {
    ::unlink(path_.c_str());
  } else if (sizeAtOpen_ >= 0) {
    (void)::ftruncate(fd_, sizeAtOpen_);
  }
}

}  // namespace dramlet::record
