// The activity executor: carries out each activity as an HTTP POST to the local resource and
// sends one response message for it. All activities run on one HTTP engine thread (a curl
// multi handle); no thread per activity.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "domain/activity.h"
#include "json/json.h"
#include "options/options.h"
#include "web/activity_service.h"

namespace dramlet::service {

class HttpEngine;

class ActivityService final : public web::ActivityService {
 public:
  explicit ActivityService(const options::GlobalOptions* options);
  // Abandons activities still running; their messages are never sent.
  ~ActivityService() override;

  void RunActivity(domain::ActivityRequest activity, web::Marshaller marshaller,
                   std::shared_ptr<web::MessageSender> ch) override;

 private:
  // The POST of `body` to `url`; `done` gets the response (status and untrimmed body, or 500
  // and the failure text) on the engine thread.
  void postActivity(std::string id, std::string url, const json::Body& body,
                    std::function<void(domain::ActivityResponse)> done);

  const options::GlobalOptions* options_;
  std::unique_ptr<HttpEngine> engine_;
};

}  // namespace dramlet::service
