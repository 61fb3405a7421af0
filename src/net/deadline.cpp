#include "net/deadline.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>

namespace dramlet::net {

namespace asio = boost::asio;

// --- Deadline --------------------------------------------------------------------------------

Deadline::Deadline(const asio::any_io_executor& executor, std::function<void()> onExpire)
    : Deadline(DeadlineQueue::Of(executor), std::move(onExpire)) {}

Deadline::Deadline(DeadlineQueue& queue, std::function<void()> onExpire)
    : queue_(&queue), onExpire_(std::move(onExpire)) {}

void Deadline::ExpiresAfter(Clock::duration after) {
  when_ = DeadlineAfter(after);
  if (when_ == kNoDeadline) {
    fired_ = false;
    Disarm();
    return;
  }
  queue_->arm(*this, queue_->laneFor(after));
}

void Deadline::ExpiresAt(Clock::time_point when) {
  when_ = when;
  if (when == kNoDeadline) {
    fired_ = false;
    Disarm();
    return;
  }
  queue_->arm(*this, queue_->points_);
}

void Deadline::Disarm() {
  if (is_linked()) queue_->disarm(*this);
}

// --- DeadlineQueue ---------------------------------------------------------------------------

asio::execution_context::id DeadlineQueue::id;

DeadlineQueue::DeadlineQueue(asio::execution_context& context)
    : asio::execution_context::service(context) {}

DeadlineQueue::~DeadlineQueue() { shutdown(); }

DeadlineQueue& DeadlineQueue::Of(const asio::any_io_executor& executor) {
  auto& queue = asio::use_service<DeadlineQueue>(asio::query(executor, asio::execution::context));
  if (!queue.timer_ && !queue.down_) queue.timer_.emplace(executor);
  return queue;
}

// The loop is going: its pending operations are being destroyed, and with them the deadlines
// they hold. Those find themselves unlinked, and the timer goes before its own service.
void DeadlineQueue::shutdown() {
  down_ = true;
  for (auto& [after, lane] : lanes_) lane.clear();
  points_.clear();
  armed_ = 0;
  waiting_ = false;
  timer_.reset();
}

DeadlineQueue::List& DeadlineQueue::laneFor(Clock::duration after) {
  auto it = std::find_if(lanes_.begin(), lanes_.end(),
                         [&](const auto& lane) { return lane.first == after; });
  if (it == lanes_.end()) it = lanes_.insert(lanes_.end(), {after, List()});
  return it->second;
}

void DeadlineQueue::arm(Deadline& deadline, List& lane) {
  deadline.fired_ = false;
  if (down_) return;
  if (deadline.is_linked()) {
    deadline.unlink();
  } else {
    ++armed_;
  }
  // Within a lane the points only grow, but for an ExpiresAt earlier than the last: the walk
  // from the back ends at once but for those.
  auto at = lane.end();
  while (at != lane.begin() && std::prev(at)->when_ > deadline.when_) --at;
  lane.insert(at, deadline);
  if (!waiting_ || deadline.when_ < waitingFor_) wait(deadline.when_);
}

void DeadlineQueue::disarm(Deadline& deadline) {
  deadline.unlink();
  if (--armed_ == 0 && releasing_) dropWait();
}

void DeadlineQueue::ReleaseWhenIdle() {
  if (armed_ == 0) {
    dropWait();
  } else {
    releasing_ = true;
  }
}

void DeadlineQueue::dropWait() {
  releasing_ = false;
  if (!waiting_) return;
  waiting_ = false;
  timer_->cancel();
}

void DeadlineQueue::wait(Clock::time_point when) {
  waiting_ = true;
  waitingFor_ = when;
  timer_->expires_at(when);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // moved earlier, dropped, or the loop is going
    waiting_ = false;
    onTimer();
  });
}

void DeadlineQueue::onTimer() {
  const Clock::time_point now = Clock::now();
  // The deadlines due pass in the order of their points, across lanes. A handler may arm and
  // disarm any deadline, and add a lane: every head is read afresh.
  for (;;) {
    List* first = nullptr;
    for (auto& [after, lane] : lanes_) {
      if (!lane.empty() && (first == nullptr || lane.front().when_ < first->front().when_)) {
        first = &lane;
      }
    }
    if (!points_.empty() && (first == nullptr || points_.front().when_ < first->front().when_)) {
      first = &points_;
    }
    if (first == nullptr) {
      releasing_ = false;
      return;
    }
    const Clock::time_point when = first->front().when_;
    if (when > now) {
      if (!waiting_ || when < waitingFor_) wait(when);
      return;
    }
    Deadline& deadline = first->front();
    first->pop_front();
    --armed_;
    deadline.fired_ = true;
    deadline.signal_.emit(asio::cancellation_type::terminal);
    if (deadline.onExpire_) deadline.onExpire_();
  }
}

// --- Doorbell --------------------------------------------------------------------------------

Doorbell::Doorbell(const asio::any_io_executor& executor)
    : bell_(executor), limit_(executor, [this] { wake(false); }) {}

void Doorbell::Ring() { wake(true); }

// The first of the ring and the deadline ends the wait.
void Doorbell::wake(bool rung) {
  if (!waiting_) return;
  waiting_ = false;
  rung_ = rung;
  bell_.cancel();
}

asio::awaitable<bool> Doorbell::WaitUntil(Clock::time_point deadline) {
  limit_.ExpiresAt(deadline);
  bell_.expires_at(kNoDeadline);
  waiting_ = true;
  rung_ = false;
  co_await bell_.async_wait(asio::as_tuple(asio::use_awaitable));
  waiting_ = false;
  limit_.Disarm();
  co_return rung_;
}

}  // namespace dramlet::net
