// The seam between the simulator connection and the activity executor: the ActivityRunner
// interface (RunActivity, and RunMessage, which also hands over the request message). The
// executor completes each activity with its response record; the simulator connection makes
// the message and sends it. Beside the records, so that the session, the executor, the replay
// and the inspector meet here without reaching into each other; free of Asio.
#pragma once

#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "domain/activity.h"

namespace dramlet::domain {

// Takes the response of one finished activity. Safe to call from any thread; never blocks its
// caller (the response waits in line for the writer, in the order the calls are made).
class ActivityDone {
 public:
  using Take = std::function<void(ActivityResponse)>;

  ActivityDone() = default;
  // Wants every response and hands it to `take`.
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, ActivityDone> &&
           std::is_invocable_v<F&, ActivityResponse>) ActivityDone(F take)
      : take_(std::move(take)) {}  // NOLINT: a function stands for it
  // Hands the response to `take` while `wanted` says it is wanted.
  ActivityDone(Take take, std::function<bool()> wanted)
      : take_(std::move(take)), wanted_(std::move(wanted)) {}

  // Whether the response is still wanted: false once the session that asked for it has ended.
  // The activity is then abandoned: its runner records nothing more of it and need not call.
  bool Wanted() const { return !wanted_ || wanted_(); }
  void operator()(ActivityResponse response) const { take_(std::move(response)); }
  explicit operator bool() const { return static_cast<bool>(take_); }

 private:
  Take take_;
  std::function<bool()> wanted_;
};

class ActivityRunner {
 public:
  virtual ~ActivityRunner() = default;

  // Starts one activity and returns without waiting for it. The activity runs the local POST
  // and ends by calling `done` exactly once with its response, from whatever thread it
  // finishes on, unless the response is no longer wanted by then. Never fails.
  virtual void RunActivity(ActivityRequest activity, ActivityDone done) = 0;

  // RunActivity for an activity decoded from `message`, the request message as received, which
  // a runner may keep (it is not kept past the call).
  virtual void RunMessage(ActivityRequest activity, std::string_view message, ActivityDone done) {
    (void)message;
    RunActivity(std::move(activity), std::move(done));
  }
};

}  // namespace dramlet::domain
