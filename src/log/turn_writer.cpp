#include "log/turn_writer.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/output.h"

namespace dramlet::log {
namespace {

constexpr int kMostTurnsHeld = 8;

}  // namespace

// The held bytes are [0, size) of a buffer that never moves while the writer lives, [0, written)
// of them already out. A unit's bytes are copied before `size` covers them, and `size` drops to 0
// before `written` does, so a signal handler that writes [written, size) never writes a partial
// unit, nor a byte twice unless it interrupts a write(2) of the same bytes.
struct internal::TurnWriterState {
  TurnWriterState(int fd, TurnWriter::FailureHandler onFailure, std::size_t capacity)
      : fd(fd),
        onFailure(std::move(onFailure)),
        capacity(capacity),
        data(std::make_unique<char[]>(capacity)) {}

  // Writes [written, size) and empties the buffer; 0 or the errno of the failed write(2).
  int writeHeld() {
    int err = 0;
    const std::size_t begin = written.load(std::memory_order_relaxed);
    const std::size_t end = size.load(std::memory_order_relaxed);
    if (begin < end)
      err = WriteAll(fd, std::string_view(data.get() + begin, end - begin), &written);
    size.store(0, std::memory_order_release);
    written.store(0, std::memory_order_release);
    sizeAtCheck = 0;
    return err;
  }

  // Writes what is held and then `unit`, in one write(2) when they fit together.
  int writeThrough(std::string_view unit) {
    if (unit.size() <= capacity - size.load(std::memory_order_relaxed)) {
      append(unit);
      return writeHeld();
    }
    const int heldErr = writeHeld();
    const int unitErr = WriteAll(fd, unit);
    return heldErr != 0 ? heldErr : unitErr;
  }

  void append(std::string_view unit) {
    const std::size_t at = size.load(std::memory_order_relaxed);
    std::memcpy(data.get() + at, unit.data(), unit.size());
    size.store(at + unit.size(), std::memory_order_release);
  }

  // Only async-signal-safe calls; no lock (the signal may have come in while it was held).
  void writeHeldFromSignal() {
    const std::size_t begin = written.load(std::memory_order_acquire);
    const std::size_t end = size.load(std::memory_order_acquire);
    if (begin < end)
      (void)WriteAll(fd, std::string_view(data.get() + begin, end - begin), &written);
  }

  // Runs on the loop after the handlers that were ready when it was posted. When they added
  // units, the loop is busy: more are likely in the next turn, and the flush waits for it, as
  // long as each turn brings more and for kMostTurnsHeld turns at most. A turn without new units
  // (the last before the loop waits) writes them.
  static void postFlush(const std::shared_ptr<TurnWriterState>& state) {
    boost::asio::post(*state->loop, [state] {
      int err = 0;
      {
        std::lock_guard lock(state->mu);
        const std::size_t held = state->size.load(std::memory_order_relaxed);
        if (state->loop != nullptr && held > state->sizeAtCheck &&
            state->turnsHeld < kMostTurnsHeld) {
          state->sizeAtCheck = held;
          ++state->turnsHeld;
          postFlush(state);
          return;
        }
        state->flushPosted = false;
        err = state->writeHeld();
      }
      state->report(err);
    });
  }

  void report(int err) const {
    if (err != 0 && onFailure) onFailure(err);
  }

  const int fd;
  const TurnWriter::FailureHandler onFailure;
  const std::size_t capacity;
  const std::unique_ptr<char[]> data;
  std::atomic<std::size_t> size{0};
  std::atomic<std::size_t> written{0};

  std::mutex mu;
  boost::asio::io_context* loop = nullptr;  // guarded by mu
  bool flushPosted = false;                 // guarded by mu
  std::size_t sizeAtCheck = 0;              // guarded by mu: what was held at the last check
  int turnsHeld = 0;                        // guarded by mu
};

namespace {

constexpr int kSlots = 16;
constinit std::atomic<internal::TurnWriterState*> live[kSlots] = {};

constexpr int kFatalSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL,  SIGSEGV, SIGTRAP,
                                 SIGSYS,  SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void onFatalSignal(int sig) {
  const int savedErrno = errno;
  for (auto& slot : live) {
    if (internal::TurnWriterState* s = slot.load(std::memory_order_acquire))
      s->writeHeldFromSignal();
  }
  // The action was reset to the default on entry (SA_RESETHAND); the signal is blocked until
  // this returns, and then ends the process. A fault raised by an instruction would come again
  // anyway when it runs again.
  raise(sig);
  errno = savedErrno;
}

}  // namespace

TurnWriter::TurnWriter(int fd, FailureHandler onFailure, std::size_t capacity)
    : state_(std::make_shared<internal::TurnWriterState>(fd, std::move(onFailure), capacity)) {
  for (auto& slot : live) {
    internal::TurnWriterState* expected = nullptr;
    if (slot.compare_exchange_strong(expected, state_.get(), std::memory_order_acq_rel)) break;
  }
}

TurnWriter::~TurnWriter() {
  Detach();
  for (auto& slot : live) {
    internal::TurnWriterState* expected = state_.get();
    if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) break;
  }
}

void TurnWriter::Attach(boost::asio::io_context& loop) {
  std::lock_guard lock(state_->mu);
  state_->loop = &loop;
  state_->flushPosted = false;
}

void TurnWriter::Detach() {
  int err = 0;
  {
    std::lock_guard lock(state_->mu);
    err = state_->writeHeld();
    state_->loop = nullptr;
    state_->flushPosted = false;
  }
  state_->report(err);
}

void TurnWriter::Write(std::string_view unit) {
  internal::TurnWriterState& s = *state_;
  int err = 0;
  {
    std::lock_guard lock(s.mu);
    const bool hold = s.loop != nullptr && unit.size() <= s.capacity &&
                      s.loop->get_executor().running_in_this_thread();
    if (!hold) {
      err = s.writeThrough(unit);
    } else {
      if (unit.size() > s.capacity - s.size.load(std::memory_order_relaxed)) err = s.writeHeld();
      s.append(unit);
      if (!s.flushPosted) {
        s.flushPosted = true;
        s.sizeAtCheck = s.size.load(std::memory_order_relaxed);
        s.turnsHeld = 0;
        internal::TurnWriterState::postFlush(state_);
      }
    }
  }
  s.report(err);
}

void TurnWriter::WriteNow(std::string_view unit) {
  internal::TurnWriterState& s = *state_;
  int err = 0;
  {
    std::lock_guard lock(s.mu);
    err = s.writeThrough(unit);
  }
  s.report(err);
}

void TurnWriter::Flush() {
  int err = 0;
  {
    std::lock_guard lock(state_->mu);
    err = state_->writeHeld();
  }
  state_->report(err);
}

void FlushTurnWriters() {
  for (auto& slot : live) {
    internal::TurnWriterState* s = slot.load(std::memory_order_acquire);
    if (s == nullptr) continue;
    int err = 0;
    {
      std::lock_guard lock(s->mu);
      err = s->writeHeld();
    }
    s->report(err);
  }
}

void FlushTurnWritersOnFatalSignals() {
  for (const int sig : kFatalSignals) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace dramlet::log
