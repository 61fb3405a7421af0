#include "service/activity_service.h"

#include <sys/resource.h>

#include <string>
#include <utility>

#include "base/text.h"
#include "json/json.h"
#include "log/log.h"
#include "http/http.h"
#include "web/messages.h"

namespace dramlet::service {
namespace {

// Every running activity holds a socket: the default soft limit (often 1024) would refuse
// connections long before the hard limit does.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string unsupportedVerbText(std::string_view verb) {
  return "un-supported activity request verb \"" + std::string(verb) + "\"";
}

// http://localhost:PORT followed by the percent-encoded path, with a "/" in front when the
// encoded path lacks one. "*" is the one path sent as it is.
std::string targetUrl(std::int64_t port, std::string_view path) {
  const std::string encoded = path == "*" ? std::string(path) : text::EscapePath(path);
  std::string url = "http://localhost:" + std::to_string(port);
  if (!encoded.empty() && encoded.front() != '/') url += '/';
  return url + encoded;
}

// The rest of an activity once its response is known: trim, log, marshal, send.
void respond(domain::ActivityResponse response, const web::Marshaller& marshaller,
             web::MessageSender& ch) {
  response.Body = std::string(text::TrimSpace(response.Body));
  log::Structured().Info("activity response", {log::Record("response", response)});
  auto message = marshaller(response);
  ch.Send(message ? std::move(message).value()
                  : web::fallbackMessage(response.Id, message.error().Text()));
}

}  // namespace

ActivityService::ActivityService(const options::GlobalOptions* options,
                                 boost::asio::io_context* loop)
    : options_(options) {
  raiseOpenFileLimit();
  engine_ = loop != nullptr ? std::make_unique<http::HttpEngine>(*loop)
                            : std::make_unique<http::HttpEngine>();
}

ActivityService::~ActivityService() = default;

void ActivityService::RunActivity(domain::ActivityRequest activity, web::Marshaller marshaller,
                                  std::shared_ptr<web::MessageSender> ch) {
  if (options_->Port != 0) activity.Port = options_->Port;
  log::Structured().Info("running activity", {log::Record("request", activity)});

  if (activity.Verb != "POST") {
    respond({activity.Id, 400, unsupportedVerbText(activity.Verb)}, marshaller, *ch);
    return;
  }
  postActivity(
      activity.Id, targetUrl(activity.Port, activity.Path), activity.Body,
      [marshaller = std::move(marshaller), ch = std::move(ch)](domain::ActivityResponse response) {
        respond(std::move(response), marshaller, *ch);
      });
}

void ActivityService::postActivity(std::string id, std::string url, const json::Body& body,
                                   std::function<void(domain::ActivityResponse)> done) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body.emplace();
  // Bodies decoded from JSON hold no NaN or infinity, so writing them cannot fail.
  (void)json::AppendBody(*request.body, body, json::Mode::kHtmlSafe);
  request.headers = {"Accept: application/json", "Content-Type: application/json"};
  request.timeout = http::TimeLimit(options_->Timeout);
  engine_->Submit(std::move(request),
                  [id = std::move(id), done = std::move(done)](http::HttpResult result) {
                    if (result) {
                      done({id, result->status, std::move(result->body)});
                    } else {
                      done({id, 500, result.error().Text()});
                    }
                  });
}

}  // namespace dramlet::service
