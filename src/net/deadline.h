// Time limits and timed wake-ups on an Asio loop: the one way an operation is bounded. A limit is
// a point on the steady clock (kNoDeadline when there is none), made by DeadlineAfter or
// LimitAfter. Every deadline of one loop (one execution context) sits in that loop's
// DeadlineQueue, under one timer: arming and disarming a deadline make no system call. A
// deadline passes on its loop's thread; it emits terminal cancellation on its signal (bind
// Slot() to the operations it limits) and then calls its handler, if it has one. Everything but
// the time arithmetic is used from the loop's one thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace dramlet::net {

using Clock = std::chrono::steady_clock;

// The point of a limit that never passes: "no deadline". Every operation without a limit is
// given this value, never an empty time_point.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The longest limit that can be counted, in whole minutes (153722867): a signed 64-bit count of
// nanoseconds.
inline constexpr std::int64_t kMaxLimitMinutes =
    std::chrono::duration_cast<std::chrono::minutes>(std::chrono::nanoseconds::max()).count();

// `from` + `after`, saturating: kNoDeadline when the sum would pass the clock's range, so a limit
// too long to count never passes. A negative `after` gives a point already passed.
constexpr Clock::time_point DeadlineAfter(Clock::duration after,
                                          Clock::time_point from = Clock::now()) {
  if (after > Clock::duration::zero() && after >= kNoDeadline - from) return kNoDeadline;
  return from + after;
}

// The limit `after` from now for a setting where 0 or less means none (kNoDeadline).
inline Clock::time_point LimitAfter(Clock::duration after) {
  return after <= Clock::duration::zero() ? kNoDeadline : DeadlineAfter(after);
}

class DeadlineQueue;

// One time limit. Arm it for each operation (or wait) it bounds, and disarm it when that ends;
// it passes at most once per arming. Destroying it disarms it.
class Deadline : public boost::intrusive::list_base_hook<
                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  // A deadline of the loop `executor` runs on; `onExpire` runs when it passes. It may arm and
  // disarm any deadline, but must not destroy this one.
  explicit Deadline(const boost::asio::any_io_executor& executor,
                    std::function<void()> onExpire = {});
  explicit Deadline(DeadlineQueue& queue, std::function<void()> onExpire = {});
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // (Re)arms it to pass `after` from now (DeadlineAfter: a limit too long to count never passes).
  // The deadlines armed with one duration pass in the order they were armed, so this is constant
  // time: use it for fixed limits.
  void ExpiresAfter(Clock::duration after);
  // (Re)arms it to pass at `when`; a point already passed makes it pass on the loop's next turn,
  // and kNoDeadline leaves it disarmed (never passing). Constant time when each point is no
  // earlier than the last one armed this way; each earlier one costs a step per later point
  // armed.
  void ExpiresAt(Clock::time_point when);
  void Disarm();

  bool Armed() const { return is_linked(); }
  // Whether it passed since it was last armed.
  bool Fired() const { return fired_; }
  Clock::time_point Expiry() const { return when_; }
  DeadlineQueue& Queue() const { return *queue_; }
  boost::asio::cancellation_slot Slot() { return signal_.slot(); }

 private:
  friend class DeadlineQueue;

  DeadlineQueue* queue_;
  Clock::time_point when_{};
  bool fired_ = false;
  boost::asio::cancellation_signal signal_;
  std::function<void()> onExpire_;
};

// The deadlines of one loop, on one timer. Deadlines armed with one duration keep a list in the
// order they pass; points armed with ExpiresAt keep one more, ordered. The timer waits for the
// earliest head. Disarming only unlinks: a wait left set for a deadline since gone only ends
// early, and then waits for the next head.
class DeadlineQueue final : public boost::asio::execution_context::service {
 public:
  using key_type = DeadlineQueue;
  static boost::asio::execution_context::id id;

  explicit DeadlineQueue(boost::asio::execution_context& context);
  ~DeadlineQueue() override;

  // The queue of the loop `executor` runs on, made on first use (from the loop's thread, or
  // before the loop runs).
  static DeadlineQueue& Of(const boost::asio::any_io_executor& executor);

  // The timer's wait, left set when the last deadline is disarmed, keeps the loop from running
  // out of work until it ends. This drops it as soon as nothing is armed (at once if nothing
  // is); an owner calls it when it ends, so that its loop can.
  void ReleaseWhenIdle();

  // Deadlines armed.
  std::size_t Armed() const { return armed_; }

 private:
  friend class Deadline;
  using List = boost::intrusive::list<Deadline, boost::intrusive::constant_time_size<false>>;

  void shutdown() override;
  void arm(Deadline& deadline, List& lane);
  void disarm(Deadline& deadline);
  List& laneFor(Clock::duration after);
  void wait(Clock::time_point when);
  void onTimer();
  void dropWait();

  std::optional<boost::asio::steady_timer> timer_;
  std::vector<std::pair<Clock::duration, List>> lanes_;  // one per duration armed
  List points_;                                          // ExpiresAt, ordered
  std::size_t armed_ = 0;
  bool waiting_ = false;
  Clock::time_point waitingFor_{};
  bool releasing_ = false;
  bool down_ = false;
};

// Wakes one waiting coroutine: rung by events, or by its deadline. A ring with nobody waiting
// is lost, so whoever rings also records why, and the waiter checks those records before it
// waits.
class Doorbell {
 public:
  explicit Doorbell(const boost::asio::any_io_executor& executor);
  void Ring();
  // Waits until rung (true), until `deadline` passes or until the waiting coroutine is cancelled
  // (false).
  boost::asio::awaitable<bool> WaitUntil(Clock::time_point deadline = kNoDeadline);

 private:
  void wake(bool rung);

  boost::asio::steady_timer bell_;  // its wait never ends on its own: a ring cancels it
  Deadline limit_;
  bool waiting_ = false;
  bool rung_ = false;  // of the wait in progress: by a ring, not by the deadline
};

}  // namespace dramlet::net
