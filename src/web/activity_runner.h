// The seam between the simulator connection and the activity executor: the one-operation
// ActivityRunner interface. The executor completes each activity with its response record;
// the simulator connection makes the message and sends it. Free of Asio, so the executor does
// not depend on the session's machinery.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "domain/activity.h"

namespace dramlet::web {

// Takes the response of one finished activity. Safe to call from any thread; never blocks its
// caller (the response waits in line for the writer, in the order the calls are made).
using ActivityDone = std::function<void(domain::ActivityResponse)>;

class ActivityRunner {
 public:
  virtual ~ActivityRunner() = default;

  // Starts one activity and returns without waiting for it. The activity runs the local POST
  // and ends by calling `done` exactly once with its response, from whatever thread it
  // finishes on. Never fails.
  virtual void RunActivity(domain::ActivityRequest activity, ActivityDone done) = 0;

  // RunActivity for an activity decoded from `message`, the request message as received, which
  // a runner may keep (it is not kept past the call).
  virtual void RunMessage(domain::ActivityRequest activity, std::string_view message,
                          ActivityDone done) {
    (void)message;
    RunActivity(std::move(activity), std::move(done));
  }
};

}  // namespace dramlet::web
