// The seam between the simulator connection and the activity executor: the one-operation
// ActivityRunner interface and the send side of the outbound queue. Free of Asio, so the
// executor does not depend on the session's machinery.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "domain/activity.h"

namespace dramlet::web {

// Turns a finished activity into the bytes of one response message.
using Marshaller = std::function<Result<std::string>(const domain::ActivityResponse&)>;

// Send side of the outbound queue `messages`. Send is safe from any thread and never blocks
// its caller: while the queue holds its capacity, the message waits in line (in order) until
// the writer makes room. Messages still waiting when the session ends are dropped.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual void Send(std::string message) = 0;
};

class ActivityRunner {
 public:
  virtual ~ActivityRunner() = default;

  // Starts one activity and returns without waiting for it. The activity runs the local POST
  // and ends by sending exactly one non-empty message on `ch`, from whatever thread it
  // finishes on. Never fails.
  virtual void RunActivity(domain::ActivityRequest activity, Marshaller marshaller,
                           std::shared_ptr<MessageSender> ch) = 0;
};

}  // namespace dramlet::web
