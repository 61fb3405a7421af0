// What one exchange in flight holds for its engine: its request, its time limits on the loop's
// deadline queue, which limit ended it, and the cancellation signal those limits emit on; and
// the exchange itself, started on the engine's loop.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>

#include "http/http.h"
#include "net/deadline.h"
#include "net/proxy_choice.h"

namespace boost::asio {
class io_context;
}

namespace dramlet::http::internal {

enum class Limit { kNone, kOverall, kConnect, kHandshake };

class Call {
 public:
  // Told when a limit passes or the call is abandoned, after the signal has been emitted. On a
  // limit it must not destroy the call (the step under way still ends on it); on abandonment it
  // may, the call touching nothing of its own after OnStop.
  class Listener {
   public:
    virtual void OnStop() = 0;

   protected:
    ~Listener() = default;
  };

  // The exchange's limits go on `deadlines`, the queue of the loop it runs on. The overall limit
  // starts now.
  Call(HttpRequest request, net::DeadlineQueue& deadlines, Listener& listener);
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
  bool Abandoned() const { return abandoned_; }

  // Links the call into its engine's list of calls running.
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>
      running;

 private:
  void expire(Limit limit);

  HttpRequest request_;
  Listener& listener_;
  boost::asio::cancellation_signal signal_;
  Limit fired_ = Limit::kNone;
  Limit stepLimit_ = Limit::kNone;
  bool left_ = false;
  bool abandoned_ = false;
  net::Deadline overall_, step_;
};

using CallList = boost::intrusive::list<
    Call, boost::intrusive::member_hook<Call, decltype(Call::running), &Call::running>,
    boost::intrusive::constant_time_size<false>>;

// What the exchanges of one engine share: its loop, the loop's deadlines, the calls running, and
// the proxy variables as they were when the engine was made.
struct EngineLoop {
  boost::asio::io_context& io;
  net::DeadlineQueue& deadlines;
  CallList running;
  net::GetEnv proxyEnv = net::ProxyEnvNow();
};

// Starts one exchange on `loop` (from its thread): connections, redirects, cookies, content
// coding and the failure texts of http.h. `done` is called on the loop's thread, never inside
// this call; not at all when the call is abandoned.
void StartExchange(EngineLoop& loop, HttpRequest request, HttpEngine::Done done);

// The URL text a target stands for (http.h), with `path` for its path.
std::string UrlOf(const HttpTarget& target, std::string_view path);
// The request's URL as failure texts show it (HttpRequest::shownPath).
std::string ShownUrl(const HttpRequest& request);

// The failure of an exchange that got no answer: `Post "URL": cause`, of the cause's kind.
Error ExchangeFailure(const HttpRequest& request, Error cause);

}  // namespace dramlet::http::internal
