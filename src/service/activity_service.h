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
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "domain/activity.h"
#include "domain/runner.h"
#include "http/http.h"
#include "json/json.h"
#include "options/options.h"

namespace dramlet::net {
class TlsClientContext;
}

namespace boost::asio {
class io_context;
}

namespace dramlet::service {

// The start-up checks of the local resource's options: --local-cacert needs --local-tls, and a
// file that can be read and holds a PEM certificate; every --header value is a field
// (ParseExtraField). Fails with "--local-cacert needs --local-tls", "--local-cacert: open
// FILE: REASON", "--local-cacert: FILE holds no PEM certificate", or `invalid argument "" for
// "--header" flag: must be "Name: value"`.
Status CheckOptions(const options::GlobalOptions& o);

// A field that --header adds to every local request: "Name: value". The name must be a token
// (RFC 9110 section 5.1) and not one the exchange writes itself (Host, Content-Length,
// Transfer-Encoding, Connection); white space around the value is dropped, and the value must
// not hold CR, LF or NUL. Refused with one of:
//   must be "Name: value"
//   the field name "NAME" is not a token
//   the field "NAME" is set by the client and cannot be given
//   the value of "NAME" holds a CR, LF or NUL
Result<std::pair<std::string, std::string>> ParseExtraField(std::string_view text);

// Whether a field's value is a secret, shown as kRedacted wherever a field is shown (never on
// the wire): Authorization, Proxy-Authorization, Cookie, and any name that holds "token",
// "secret", "key" or "auth" in any case.
// Inline: the inspector's views, which link no service, mask with it too.
inline bool IsSecretField(std::string_view name) {
  if (text::EqualFoldAscii(name, "Cookie")) return true;
  const std::string lower = text::LowerAscii(name);
  for (std::string_view word : {"token", "secret", "key", "auth"}) {
    if (lower.find(word) != std::string::npos) return true;  // Authorization too
  }
  return false;
}
inline constexpr std::string_view kRedacted = "<redacted>";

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
  bool notListening = false;          // failed: the local port refused the connection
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
  // response" before calling `done`; neither when `done` no longer wants the response. The
  // first refused connection on a port also logs the warning "nothing is listening on the local
  // port" with that "port".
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

  // Logs "nothing is listening on the local port" the first time `port` refuses a connection.
  void warnNotListening(std::int64_t port);

  const options::GlobalOptions* options_;
  http::Fields fields_;  // every local request's fields: the defaults and --header's
  std::shared_ptr<const net::TlsClientContext> trust_;  // with --local-tls
  std::unique_ptr<http::HttpEngine> engine_;
  std::unordered_set<std::int64_t> portsNotListening_;  // ports already warned about
  ActivityObserver* observer_ = nullptr;
};

}  // namespace dramlet::service
