// The activity executor: carries out each activity as an HTTP POST to the local resource and
// sends one response message for it. Each activity's exchange is a coroutine on one event loop:
// the session's, or the engine's own thread's; no thread per activity.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "domain/activity.h"
#include "json/json.h"
#include "options/options.h"
#include "web/activity_service.h"

namespace boost::asio {
class io_context;
}

namespace dramlet::http {
class HttpEngine;
}

namespace dramlet::service {

class ActivityService final : public web::ActivityService {
 public:
  // With `loop`, the exchanges run on that loop (which must outlive the service, and runs on
  // one thread); without, on a thread of the service's own.
  explicit ActivityService(const options::GlobalOptions* options,
                           boost::asio::io_context* loop = nullptr);
  // Abandons activities still running; their messages are never sent.
  ~ActivityService() override;

  void RunActivity(domain::ActivityRequest activity, web::Marshaller marshaller,
                   std::shared_ptr<web::MessageSender> ch) override;

 private:
  // The POST of `body` to `url`; `done` gets the response (status and untrimmed body, or 500
  // and the failure text) on the engine's loop.
  void postActivity(std::string id, std::string url, const json::Body& body,
                    std::function<void(domain::ActivityResponse)> done);

  const options::GlobalOptions* options_;
  std::unique_ptr<http::HttpEngine> engine_;
};

}  // namespace dramlet::service
