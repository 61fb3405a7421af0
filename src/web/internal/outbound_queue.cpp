/*
 * Both deques change under one mutex, so order holds across them: Send spills into the line once
 * the queue is full, and each take refills the queue from the line before unlocking.
 */
#include "web/internal/outbound_queue.h"

#include <utility>

namespace dramlet::web::internal {

OutboundQueue::OutboundQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void OutboundQueue::Send(std::string message) {
  std::lock_guard lock(mu_);
  if (disconnected_) return;
  if (queued_.size() < kCapacity) {
    const bool wasEmpty = queued_.empty();
    queued_.push_back(std::move(message));
    // The writer drains the queue before it waits, so only the first arrival needs a wake-up.
    if (wasEmpty && wake_) wake_();
  } else {
    line_.push_back(std::move(message));
  }
}

std::optional<std::string> OutboundQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (queued_.empty()) return std::nullopt;
  std::string message = std::move(queued_.front());
  queued_.pop_front();
  // One slot was freed, so one move restores the invariant; otherwise a later Send would find room
  // and overtake the line.
  if (!line_.empty()) {
    queued_.push_back(std::move(line_.front()));
    line_.pop_front();
  }
  return message;
}

bool OutboundQueue::TakeAll(std::vector<std::string>& into) {
  std::lock_guard lock(mu_);
  if (queued_.empty()) return false;
  for (std::string& message : queued_) into.push_back(std::move(message));
  queued_.clear();
  // With 100 queued and 150 in line, this call hands over 100, moves 100 up and leaves 50. The
  // refill rings no wake, so the caller must repeat until false before it waits.
  while (!line_.empty() && queued_.size() < kCapacity) {
    queued_.push_back(std::move(line_.front()));
    line_.pop_front();
  }
  return true;
}

void OutboundQueue::Disconnect() {
  std::lock_guard lock(mu_);
  disconnected_ = true;
  // Cleared under the lock Send holds while calling it, so no wake call is running once Disconnect
  // returns.
  wake_ = nullptr;
  queued_.clear();
  line_.clear();
}

bool OutboundQueue::Connected() const {
  std::lock_guard lock(mu_);
  return !disconnected_;
}

std::size_t OutboundQueue::Queued() const {
  std::lock_guard lock(mu_);
  return queued_.size();
}

std::size_t OutboundQueue::InLine() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

}  // namespace dramlet::web::internal
