/*
 * Carries out activities as HTTP POSTs to localhost and hands each outcome to a callback.
 * RunMessage and Replay settle the port and meet in run, which answers other verbs itself and
 * passes POST on to postActivity and the engine. An observer, when set, hears Started before the
 * request is submitted and Finished before the callback runs, the two tied by the key Started
 * returned.
 */
#include "service/activity_service.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "http/http.h"
#include "json/json.h"
#include "log/log.h"
#include "net/tls.h"

namespace dramlet::service {
namespace {

using Clock = std::chrono::steady_clock;

std::string unsupportedVerbText(std::string_view verb) {
  return "un-supported activity request verb \"" + std::string(verb) + "\"";
}

// localhost at `port` over http, or https with `tls`, the path percent-encoded ("*" is the one
// path sent as it is).
http::HttpTarget targetOf(std::int64_t port, std::string_view path, bool tls) {
  return {tls ? "https" : "http", "localhost", port,
          path == "*" ? std::string(path) : text::EscapePath(path)};
}

// RFC 9110 section 5.6.2.
bool isTokenChar(unsigned char c) {
  // Explicit ranges rather than isalnum, whose answer depends on the locale. Space, ":" and bytes
  // above 0x7F are refused.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The defaults, then --header's fields, each replacing a default of the same name.
http::Fields localFields(const std::vector<std::string>& given) {
  http::Fields fields = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  for (const std::string& text : given) {
    auto field = ParseExtraField(text);
    if (!field) continue;  // refused by the command line already
    // A given "accept: text/plain" removes the default Accept despite the letter case. A name
    // without a default, such as X-Tag, may be given twice and is then sent twice.
    std::erase_if(fields, [&](const auto& f) {
      return (f.first == "Accept" || f.first == "Content-Type") &&
             text::EqualFoldAscii(f.first, field->first);
    });
    fields.push_back(std::move(*field));
  }
  return fields;
}

// The text without white space at either end, trimmed where it is rather than copied.
std::string trimmed(std::string text) {
  const std::string_view kept = text::TrimSpace(text);
  const auto start = static_cast<std::size_t>(kept.data() - text.data());
  // The tail goes first, because erasing the front would shift the positions already measured. "
  // ok " has start 2 and size 2: it becomes "  ok", then "ok".
  text.erase(start + kept.size());
  text.erase(0, start);
  return text;
}

}  // namespace

Result<std::pair<std::string, std::string>> ParseExtraField(std::string_view text) {
  // The first colon splits, so the value may hold more: "X-Ref: a:b" has the value "a:b".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Error("must be \"Name: value\"");
  const std::string_view name = text.substr(0, colon);
  for (const char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) {
      return Error("the field name " + text::Quote(name) + " is not a token");
    }
  }
  // These describe the connection and the body's framing, so a second value could contradict what
  // is really sent.
  for (std::string_view own : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
    if (text::EqualFoldAscii(name, own)) {
      return Error("the field " + text::Quote(name) + " is set by the client and cannot be given");
    }
  }
  const std::string_view value = text.substr(colon + 1);
  // A line break would end the field and let the rest be read as another one. The length 3 keeps
  // the NUL in the set; without it the literal would end there.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error("the value of " + text::Quote(name) + " holds a CR, LF or NUL");
  }
  return std::pair<std::string, std::string>(name, text::TrimBlanks(value));
}

Status CheckOptions(const options::GlobalOptions& o) {
  for (const std::string& field : o.Headers) {
    // A flag's own check sees only values that are not empty.
    if (field.empty()) {
      return Error("invalid argument \"\" for \"--header\" flag: must be \"Name: value\"");
    }
  }
  if (o.LocalCaCert.empty()) return Ok();
  if (!o.LocalTls) return Error("--local-cacert needs --local-tls");
  if (Status read = net::CheckCertificateFile(o.LocalCaCert); !read) {
    return Error::Wrap("--local-cacert: ", std::move(read).error());
  }
  return Ok();
}

// options is kept as a pointer and read again for later activities, so it must outlive the
// service; the header fields are built once, here.
ActivityService::ActivityService(const options::GlobalOptions* options,
                                 boost::asio::io_context* loop)
    : options_(options), fields_(localFields(options->Headers)) {
  if (options->LocalTls) {
    // Built once for the run. The file was read at start-up; should it fail now, the system's
    // roots alone verify, and the exchanges say why they fail.
    auto trust = net::NewTlsClientContext(options->LocalCaCert);
    if (trust) trust_ = std::move(*trust);
  }
  engine_ = loop != nullptr ? std::make_unique<http::HttpEngine>(*loop)
                            : std::make_unique<http::HttpEngine>();
}

ActivityService::~ActivityService() = default;

void ActivityService::RunActivity(domain::ActivityRequest activity, domain::ActivityDone done) {
  RunMessage(std::move(activity), "", std::move(done));
}

void ActivityService::RunMessage(domain::ActivityRequest activity, std::string_view message,
                                 domain::ActivityDone done) {
  // Overridden before the log record is written, so that it shows the port really used.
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

// Writes neither of RunMessage's log records and has no Wanted test, so done gets each outcome.
// replayOf is only handed on to the observer.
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
  // Case-sensitive: "post" is refused too. Here done runs before run returns, so a callback that
  // starts further activities should post them, as Play does, to keep the stack from growing.
  if (activity.Verb != "POST") {
    ActivityOutcome outcome;
    outcome.response = {activity.Id, 400, unsupportedVerbText(activity.Verb)};
    std::uint64_t key = 0;
    if (observer_ != nullptr) {
      activity.Body.reset();
      // A refused activity is still shown to the observer as a Started and Finished pair, with an
      // empty sent body and no trace.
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
  request.target = targetOf(activity.Port, activity.Path, options_->LocalTls);
  request.trust = trust_;
  request.body.emplace();
  // Bodies decoded from JSON hold no NaN or infinity, so writing them cannot fail.
  (void)json::AppendBody(*request.body, activity.Body, json::Mode::kHtmlSafe);
  request.fields = fields_;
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
  // The callback holds this, so the service must still exist when it runs. activity.Id can be
  // moved now because the observer already has its own copy.
  engine_->Submit(std::move(request), [this, id = std::move(activity.Id), port = activity.Port, key,
                                       trace = std::move(trace), start,
                                       done = std::move(done)](http::HttpResult result) {
    ActivityOutcome outcome;
    if (start != Clock::time_point{}) outcome.duration = Clock::now() - start;
    // Any answer from the resource passes through with its own status, even a 404 or 500. Without
    // one, a 500 carrying the error text is made up, and failed tells the two apart.
    if (result) {
      outcome.response = {id, result->status, trimmed(std::move(result->body))};
    } else {
      outcome.response = {id, 500, std::string(text::TrimSpace(result.error().Text()))};
      outcome.failed = true;
      outcome.notListening = result.error().Kind() == ErrorKind::kNoListener;
      if (outcome.notListening) warnNotListening(port);
    }
    // key stays 0 when no observer was set at submission, so one attached meanwhile gets no
    // Finished without its Started. This comes before done, which takes the outcome away.
    if (observer_ != nullptr && key != 0) {
      outcome.trace = trace;
      observer_->Finished(key, outcome);
    }
    done(key, std::move(outcome));
  });
}

void ActivityService::warnNotListening(std::int64_t port) {
  // insert reports false for a port already in the set, so each port is warned about once per
  // service.
  if (!portsNotListening_.insert(port).second) return;
  log::Structured().Warn("nothing is listening on the local port", {log::Int("port", port)});
}

}  // namespace dramlet::service
