// What one exchange in flight holds besides its coroutine: the cancellation signal its time
// limits emit on, which limit did, and its entries in the engine's deadline lists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "http/http.h"

namespace dramlet::http::internal {

using Clock = std::chrono::steady_clock;

// The time limits of many exchanges on one timer of the loop. The exchanges of one engine use
// few durations (their overall limit, 30 s to connect, 10 s for a handshake), so the entries
// of one duration expire in the order they were armed: each duration keeps a FIFO list, and
// the timer waits for the earliest head. Disarming costs no system call: a timer left set for
// an entry since gone only fires early, and then waits for the next head.
class Deadlines {
 public:
  using Hook =
      boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  struct Entry : Hook {
    Clock::time_point when;
    void (*expire)(Entry&) = nullptr;
    bool Armed() const { return is_linked(); }
    void Disarm() { unlink(); }
  };

  explicit Deadlines(boost::asio::io_context& loop) : timer_(loop) {}
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // (Re)arms `entry` to expire `after` from now.
  void Arm(Entry& entry, std::chrono::nanoseconds after);

 private:
  using List = boost::intrusive::list<Entry, boost::intrusive::constant_time_size<false>>;
  void wait(Clock::time_point when);
  void onTimer();

  std::vector<std::pair<std::chrono::nanoseconds, List>> lists_;
  boost::asio::steady_timer timer_;
  bool waiting_ = false;
  Clock::time_point waitingFor_;
};

enum class Limit { kNone, kOverall, kConnect, kHandshake };

class Call {
 public:
  Call(HttpRequest request, Deadlines& deadlines);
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
  bool Abandoned() const { return deadlines_ == nullptr; }

  // Links the call into its engine's list of calls running.
  Deadlines::Hook running;

 private:
  struct Timed : Deadlines::Entry {
    Call* call = nullptr;
    Limit limit = Limit::kNone;
  };
  static void expire(Deadlines::Entry& entry);

  HttpRequest request_;
  Deadlines* deadlines_;
  boost::asio::cancellation_signal signal_;
  Limit fired_ = Limit::kNone;
  Timed overall_, step_;
};

// Carries out the call's request: connections, redirects, cookies, content coding and the
// failure texts of http.h. Runs on the loop whose engine made `call`, with `call`'s slot bound.
// The result is always there; it is optional because co_spawn hands a default-constructed one
// to a completion after an exception.
boost::asio::awaitable<std::optional<HttpResult>> RunExchange(Call& call);

}  // namespace dramlet::http::internal
