#include "service/activity_service.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "http/http.h"
#include "json/json.h"
#include "log/log.h"

namespace dramlet::service {
namespace {

using Clock = std::chrono::steady_clock;

std::string unsupportedVerbText(std::string_view verb) {
  return "un-supported activity request verb \"" + std::string(verb) + "\"";
}

// localhost at `port`, the path percent-encoded ("*" is the one path sent as it is).
http::HttpTarget targetOf(std::int64_t port, std::string_view path) {
  return {"http", "localhost", port, path == "*" ? std::string(path) : text::EscapePath(path)};
}

// The text without white space at either end, trimmed where it is rather than copied.
std::string trimmed(std::string text) {
  const std::string_view kept = text::TrimSpace(text);
  const auto start = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(start + kept.size());
  text.erase(0, start);
  return text;
}

}  // namespace

ActivityService::ActivityService(const options::GlobalOptions* options,
                                 boost::asio::io_context* loop)
    : options_(options) {
  engine_ = loop != nullptr ? std::make_unique<http::HttpEngine>(*loop)
                            : std::make_unique<http::HttpEngine>();
}

ActivityService::~ActivityService() = default;

void ActivityService::RunActivity(domain::ActivityRequest activity, domain::ActivityDone done) {
  RunMessage(std::move(activity), "", std::move(done));
}

void ActivityService::RunMessage(domain::ActivityRequest activity, std::string_view message,
                                 domain::ActivityDone done) {
  if (options_->Port != 0) activity.Port = options_->Port;
  log::Structured().Info("running activity", {log::Record("request", activity)});
  run(std::move(activity), message, /*replayOf=*/std::nullopt,
      [done = std::move(done)](std::uint64_t, ActivityOutcome outcome) {
        // An answer no one wants any more (its session has ended) leaves no record.
        if (!done.Wanted()) return;
        log::Structured().Info("activity response", {log::Record("response", outcome.response)});
        done(std::move(outcome.response));
      });
}

void ActivityService::Replay(domain::ActivityRequest activity, std::uint64_t replayOf,
                             std::function<void(std::uint64_t, const ActivityOutcome&)> done) {
  if (options_->Port != 0) activity.Port = options_->Port;
  run(std::move(activity), "", replayOf,
      [done = std::move(done)](std::uint64_t key, const ActivityOutcome& outcome) {
        done(key, outcome);
      });
}

void ActivityService::run(domain::ActivityRequest activity, std::string_view message,
                          std::optional<std::uint64_t> replayOf, Done done) {
  if (activity.Verb != "POST") {
    ActivityOutcome outcome;
    outcome.response = {activity.Id, 400, unsupportedVerbText(activity.Verb)};
    std::uint64_t key = 0;
    if (observer_ != nullptr) {
      activity.Body.reset();
      key = observer_->Started({std::move(activity), "", std::string(message), replayOf, nullptr});
      observer_->Finished(key, outcome);
    }
    done(key, std::move(outcome));
    return;
  }
  postActivity(std::move(activity), message, replayOf, std::move(done));
}

void ActivityService::postActivity(domain::ActivityRequest activity, std::string_view message,
                                   std::optional<std::uint64_t> replayOf, Done done) {
  http::HttpRequest request;
  request.method = "POST";
  request.target = targetOf(activity.Port, activity.Path);
  request.body.emplace();
  // Bodies decoded from JSON hold no NaN or infinity, so writing them cannot fail.
  (void)json::AppendBody(*request.body, activity.Body, json::Mode::kHtmlSafe);
  request.fields.reserve(2);
  request.fields.emplace_back("Accept", "application/json");
  request.fields.emplace_back("Content-Type", "application/json");
  request.timeout = http::TimeLimit(options_->Timeout);
  std::uint64_t key = 0;
  std::shared_ptr<http::ExchangeTrace> trace;
  Clock::time_point start{};  // timed only for an observer
  if (observer_ != nullptr) {
    start = Clock::now();
    request.trace = trace = std::make_shared<http::ExchangeTrace>();
    // What the observer keeps of the body is the text that went out.
    activity.Body.reset();
    key = observer_->Started({activity, *request.body, std::string(message), replayOf, trace});
  }
  engine_->Submit(
      std::move(request), [this, id = std::move(activity.Id), key, trace = std::move(trace), start,
                           done = std::move(done)](http::HttpResult result) {
        ActivityOutcome outcome;
        if (start != Clock::time_point{}) outcome.duration = Clock::now() - start;
        if (result) {
          outcome.response = {id, result->status, trimmed(std::move(result->body))};
        } else {
          outcome.response = {id, 500, std::string(text::TrimSpace(result.error().Text()))};
          outcome.failed = true;
        }
        if (observer_ != nullptr && key != 0) {
          outcome.trace = trace;
          observer_->Finished(key, outcome);
        }
        done(key, std::move(outcome));
      });
}

}  // namespace dramlet::service
