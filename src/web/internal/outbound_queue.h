// The outbound queue `messages`: complete response messages on their way from the activities
// (any thread) to the writer (the session's thread), first in, first out.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dramlet::web::internal {

// Up to kCapacity messages wait for the writer; further senders wait in line behind them, in
// order, and move up as the writer makes room, so Send never blocks its caller. Safe from any
// thread. Never closed; once disconnected (the session is over) it drops every message.
class OutboundQueue final {
 public:
  static constexpr std::size_t kCapacity = 100;

  // `wake` is called, under the queue's lock, each time a message arrives while none is
  // waiting for the writer; it must not block and must not call back into the queue.
  explicit OutboundQueue(std::function<void()> wake);

  void Send(std::string message);

  // The oldest message, or nothing when the queue is empty.
  std::optional<std::string> TryTake();
  // Moves every message waiting for the writer to the end of `into`, oldest first (senders in
  // line then move up); false when there was none.
  bool TakeAll(std::vector<std::string>& into);

  // Drops every message held and every later one, and never calls `wake` again.
  void Disconnect();
  // Whether Disconnect has not been called yet.
  bool Connected() const;

  // Messages waiting for the writer (at most kCapacity) and senders waiting in line.
  std::size_t Queued() const;
  std::size_t InLine() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> queued_;  // at most kCapacity
  std::deque<std::string> line_;    // non-empty only while queued_ is full
  std::function<void()> wake_;
  bool disconnected_ = false;
};

}  // namespace dramlet::web::internal
