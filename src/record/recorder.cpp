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

using namespace std::chrono_literals;

// How often a file is checked for removal: writes to a removed file succeed, and are lost.
constexpr auto kRemovalCheck = 1s;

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

// Blocks SIGPIPE on this thread while it lives, so that a write to a pipe whose reader has
// gone fails with EPIPE instead of ending the process; a SIGPIPE raised meanwhile is taken
// back before the signal is unblocked.
class NoSigpipe {
 public:
  explicit NoSigpipe(bool on) : on_(on) {
    if (!on_) return;
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly_, &old_);
  }
  ~NoSigpipe() {
    if (!on_) return;
    const int savedErrno = errno;
    if (!wasPending_) {
      const timespec none{0, 0};
      while (::sigtimedwait(&pipeOnly_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = savedErrno;
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  bool on_;
  bool wasPending_ = false;
  sigset_t pipeOnly_{};
  sigset_t old_{};
};

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& path, bool append) {
  // Appending reads the file's last byte: a line cut short there gets its newline first.
  const int flags = O_CREAT | O_CLOEXEC | (append ? O_RDWR | O_APPEND : O_WRONLY | O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return openError(path, errno);
  long long size = 0;
  bool endsCut = false;
  if (append) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) size = st.st_size;
    char last = '\n';
    if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1) endsCut = last != '\n';
  }
  return std::unique_ptr<Recorder>(new Recorder(fd, path, !append, size, endsCut));
}

Recorder::Recorder(int fd, std::string path) : Recorder(fd, std::move(path), false, -1, false) {}

Recorder::Recorder(int fd, std::string path, bool created, long long sizeAtOpen, bool endsCut)
    : fd_(fd),
      path_(std::move(path)),
      created_(created),
      sizeAtOpen_(sizeAtOpen),
      endsCut_(endsCut),
      pipe_(isPipe(fd)),
      writer_(fd, [this](int err) { stop(Error("write " + path_ + ": " + std::strerror(err))); }) {}

Recorder::~Recorder() {
  {
    const NoSigpipe guard(pipe_);
    writer_.Detach();
  }
  // The writer is destroyed after this body, with nothing left to write.
  if (fd_ >= 0) ::close(fd_);
}

void Recorder::Start(const Header& header) {
  std::string line;
  if (std::exchange(endsCut_, false)) line.push_back('\n');
  AppendHeaderLine(line, header);
  if (Stopped()) return;
  const NoSigpipe guard(pipe_);
  writer_.WriteNow(line);
}

void Recorder::Attach(boost::asio::io_context& loop) {
  // A line held for the end of a turn is written outside any call of ours, where SIGPIPE could
  // not be held back: lines to a pipe go out at once.
  if (!pipe_) writer_.Attach(loop);
}

void Recorder::Detach() {
  const NoSigpipe guard(pipe_);
  writer_.Detach();
}

Recorder::Pending Recorder::Received(std::string request) {
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now(), std::move(request)};
}

void Recorder::Answered(const Pending& pending, std::string_view answer) {
  if (Stopped()) return;
  const auto now = std::chrono::steady_clock::now();
  if (removed(now)) return stop(Error("recording file " + path_ + " was removed"));
  const std::chrono::duration<double, std::milli> took = now - pending.since;
  thread_local std::string line;
  line.clear();
  AppendEntryLine(line, FormatTime(pending.receivedAt), took.count(), pending.request, answer);
  const NoSigpipe guard(pipe_);
  writer_.Write(line);
  if (line.capacity() > 1 << 20) std::string().swap(line);  // no big body kept for good
}

bool Recorder::removed(std::chrono::steady_clock::time_point now) {
  auto due = nextCheck_.load(std::memory_order_relaxed);
  if (now.time_since_epoch().count() < due) return false;
  const auto next = (now + kRemovalCheck).time_since_epoch().count();
  if (!nextCheck_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return false;
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

void Recorder::stop(const Error& error) {
  if (stopped_.exchange(true)) return;
  log::Structured().Error("recording stopped", {log::Err(error)});
}

Status Recorder::Discard() {
  stopped_.store(true);
  if (created_) {
    if (::unlink(path_.c_str()) != 0) return Error("remove " + path_ + ": " + std::strerror(errno));
  } else if (sizeAtOpen_ >= 0) {
    if (::ftruncate(fd_, static_cast<off_t>(sizeAtOpen_)) != 0) {
      return Error("truncate " + path_ + ": " + std::strerror(errno));
    }
  }
  return Ok();
}

}  // namespace dramlet::record
