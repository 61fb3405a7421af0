// Output to one descriptor in whole units (a log record, a line), gathered while a turn of an
// Asio loop runs and written with one write(2) before the loop waits again.
//
// While a writer is attached to a loop, a unit written on the thread that runs that loop is held
// in the writer's buffer, and the first unit held posts one flush to the loop. The flush runs after
// the handlers that were ready then; when they added units too, the loop is busy and the flush
// waits one more turn, as long as each turn brings more (eight turns at most). A turn without new
// units, the last before the loop waits, writes them all: nothing is held while the loop is idle.
// A unit written on any other thread, or while no loop is attached or the loop is not running, is
// written at once, after what is held. Units are never split or interleaved: each is copied whole
// under the writer's lock, and a unit that does not fit beside what is held goes out after it.
// Safe from any thread.
//
// A failed write(2) drops the bytes it was writing (the held units, or the unit written at once)
// and calls the writer's failure handler with the errno, on the thread that wrote, outside the
// writer's lock (the handler may use the writer). Nothing is retried.
//
// Held units survive the ways out of the process: Detach, Flush and the destructor write them;
// FlushTurnWriters writes those of every writer; and after FlushTurnWritersOnFatalSignals a fatal
// signal writes them before the process ends as it would have.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace dramlet::log {
namespace internal {
struct TurnWriterState;
}  // namespace internal

class TurnWriter {
 public:
  // Called with the errno of each failed write(2).
  using FailureHandler = std::function<void(int errnum)>;

  // The most a writer holds: a unit that would pass it flushes what is held first, and a unit
  // larger than this is written at once.
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  // A writer to `fd`, which it does not own and which must stay open as long as the writer.
  explicit TurnWriter(int fd, FailureHandler onFailure = {},
                      std::size_t capacity = kDefaultCapacity);
  // Writes what is held.
  ~TurnWriter();
  TurnWriter(const TurnWriter&) = delete;
  TurnWriter& operator=(const TurnWriter&) = delete;

  // Holds the units written on the thread running `loop` until the end of its turn, in place of
  // any loop attached before. The loop may stop or be destroyed after Detach only.
  void Attach(boost::asio::io_context& loop);
  // Writes what is held; later units are written at once.
  void Detach();

  // Writes `unit` whole: held when written on the attached loop's thread, at once otherwise.
  void Write(std::string_view unit);
  // Writes what is held and then `unit`, at once, in one write(2) when they fit together: for
  // what must be out before the process can end.
  void WriteNow(std::string_view unit);
  // Writes what is held.
  void Flush();

 private:
  std::shared_ptr<internal::TurnWriterState> state_;
};

// Writes what every live writer holds. Safe from any thread, but not while a writer is being
// destroyed.
void FlushTurnWriters();

// For each fatal signal (SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP, SIGSYS, SIGHUP,
// SIGINT, SIGQUIT, SIGTERM) whose action is still the default, installs a handler that writes
// what every live writer holds, with async-signal-safe calls only, and raises the signal again
// with the default action: the process ends as it would have, with nothing formatted lost.
// Signals that are ignored or handled keep their action. Call once, from the program's entry.
// Covers the first 16 writers alive at once.
void FlushTurnWritersOnFatalSignals();

}  // namespace dramlet::log
