// What one exchange in flight holds besides its coroutine: the cancellation signal its time
// limits emit on, which limit did, and its deadlines on the loop's queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <chrono>
#include <optional>

#include "http/http.h"
#include "net/deadline.h"

namespace dramlet::http::internal {

enum class Limit { kNone, kOverall, kConnect, kHandshake };

class Call {
 public:
  // The exchange's limits go on `deadlines`, the queue of the loop it runs on. The overall limit
  // starts now.
  Call(HttpRequest request, net::DeadlineQueue& deadlines);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const HttpRequest& request() const { return request_; }
  boost::asio::cancellation_slot Slot() { return signal_.slot(); }

  // The connect or handshake limit of the step now starting; ends with EndStep.
  void StartStep(Limit limit, std::chrono::nanoseconds after);
  void EndStep() { step_.Disarm(); }
  // Which limit ended the exchange, if one did.
  Limit Fired() const { return fired_; }

  // Leaves the engine, once the exchange has ended: no limit fires afterwards.
  void Leave();
  // Leaves the engine and ends the exchange's I/O at once; its completion is dropped.
  void Abandon();
  bool Abandoned() const { return left_; }

  // Links the call into its engine's list of calls running.
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>
      running;

 private:
  void expire(Limit limit);

  HttpRequest request_;
  boost::asio::cancellation_signal signal_;
  Limit fired_ = Limit::kNone;
  Limit stepLimit_ = Limit::kNone;
  bool left_ = false;
  net::Deadline overall_, step_;
};

// Carries out the call's request: connections, redirects, cookies, content coding and the
// failure texts of http.h. Runs on the loop whose engine made `call`, with `call`'s slot bound.
// The result is always there; it is optional because co_spawn hands a default-constructed one
// to a completion after an exception.
boost::asio::awaitable<std::optional<HttpResult>> RunExchange(Call& call);

// The failure of an exchange that got no answer: `Post "URL": cause`, of the cause's kind.
Error ExchangeFailure(const HttpRequest& request, Error cause);

}  // namespace dramlet::http::internal
