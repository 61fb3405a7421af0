// The activity executor: carries out each activity as an HTTP POST to the local resource and
// completes it with its response record. Each activity's exchange runs on one event loop: the
// session's, or the engine's own thread's; no thread per activity.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "domain/activity.h"
#include "domain/runner.h"
#include "json/json.h"
#include "options/options.h"

namespace boost::asio {
class io_context;
}

namespace dramlet::http {
class HttpEngine;
struct ExchangeTrace;
}  // namespace dramlet::http

namespace dramlet::service {

// One activity as the service carried it out, for a watcher that shows it.
struct ActivityReport {
  domain::ActivityRequest request;  // as run: the port after the --port rule
  std::string body;                 // the body as posted (empty without an exchange)
  std::string message;              // the request message as received (empty for a replay)
  // Run again by Replay, not asked by the simulator: the key of the activity it repeats.
  std::optional<std::uint64_t> replayOf;
  std::shared_ptr<http::ExchangeTrace> trace;  // filled as the exchange goes; null without one
};

struct ActivityOutcome {
  domain::ActivityResponse response;  // as sent back: trimmed body, or the failure text
  bool failed = false;                // a 500 the client made itself: no answer was had
  // The local exchange's time; zero without an exchange, or without an observer.
  std::chrono::nanoseconds duration{0};
  std::shared_ptr<http::ExchangeTrace> trace;  // heads sent and redirects; null without one
};

// Sees every activity start and end, on the loop the exchanges run on. Both calls must be
// quick: they sit on every activity's path.
class ActivityObserver {
 public:
  virtual ~ActivityObserver() = default;
  // Returns the key Finished is called with.
  virtual std::uint64_t Started(ActivityReport report) = 0;
  virtual void Finished(std::uint64_t key, const ActivityOutcome& outcome) = 0;
};

class ActivityService final : public domain::ActivityRunner {
 public:
  // With `loop`, the exchanges run on that loop (which must outlive the service, and runs on
  // one thread); without, on a thread of the service's own.
  explicit ActivityService(const options::GlobalOptions* options,
                           boost::asio::io_context* loop = nullptr);
  // Abandons activities still running; they never complete.
  ~ActivityService() override;

  // Logs "running activity" (the port rule applied) before the exchange and "activity
  // response" before calling `done`; neither when `done` no longer wants the response.
  void RunActivity(domain::ActivityRequest activity, domain::ActivityDone done) override;
  // RunActivity; the observer's report holds `message`.
  void RunMessage(domain::ActivityRequest activity, std::string_view message,
                  domain::ActivityDone done) override;

  // Reports every activity from now on to `observer` (null: none), which must outlive the
  // service or be unset first. Call on the exchanges' loop.
  void SetObserver(ActivityObserver* observer) { observer_ = observer; }

  // Carries out `activity` again, by the same rules, without a response to anyone and without
  // the two log records; the observer sees it as a replay of `replayOf` (the observer's key of
  // the activity repeated). `done` gets the observer's key and the outcome, on the exchanges'
  // loop. Call on that loop.
  void Replay(domain::ActivityRequest activity, std::uint64_t replayOf,
              std::function<void(std::uint64_t key, const ActivityOutcome&)> done);

 private:
  using Done = std::function<void(std::uint64_t key, ActivityOutcome)>;

  // Carries out `activity` (the port rule applied) and calls `done` with its outcome, after
  // reporting it to the observer.
  // `message` goes to the observer's report.
  void run(domain::ActivityRequest activity, std::string_view message,
           std::optional<std::uint64_t> replayOf, Done done);
  // The POST of the activity's body to its local resource; `done` gets the status and trimmed
  // body, or 500 and the failure text, on the engine's loop.
  void postActivity(domain::ActivityRequest activity, std::string_view message,
                    std::optional<std::uint64_t> replayOf, Done done);

  const options::GlobalOptions* options_;
  std::unique_ptr<http::HttpEngine> engine_;
  ActivityObserver* observer_ = nullptr;
};

}  // namespace dramlet::service
