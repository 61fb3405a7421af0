// Whether the awaiting coroutine has been cancelled.
#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace dramlet::net::internal {

// A cancellation emitted while no operation was pending (or as one was completing) cancels
// nothing and is only recorded in the coroutine's state (co_await this_coro::cancellation_state):
// each step looks here before it starts the next.
inline bool Cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace dramlet::net::internal
