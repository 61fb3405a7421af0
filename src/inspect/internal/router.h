// The inspector's routes (listed in inspect.h) as plain values: a parsed request in, what to do
// out (an answer, the event stream, or a replay to run). No I/O and no clock: the table of
// routes and refusals is all here, and tests reach it without a socket.
//
// Refused: a Host other than the listening address (403, before anything else), a request body
// over the store's body budget (413), a replay without the token (403) or from a foreign Origin
// (403), another method (405 with Allow), an unknown path (404), an activity no longer kept
// (404), a replay whose body has gone and is not replaced (409), an edit that cannot be read
// (400). A HEAD request gets the GET answer's fields without its body.
//
// An edited replay posts {"path":"/orders/8","body":"{\"item\":\"tea\"}"}: either key may be
// left out (the recorded value is kept); "body" is the JSON text of an object to post, or ""
// or "null" to post none. An empty request body replays the activity as it was. What differs
// from the recorded values (the body compared as JSON, by value) is named in StartReplay.
//
// The detail of a finished replay holds its comparison with the recorded answer, made by
// replay::Compare as --replay makes it (view.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/activity.h"
#include "inspect/internal/store.h"
#include "record/record.h"

namespace dramlet::inspect::internal {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Request() = default;
  Request(std::string method, std::string target, Fields fields, std::string body = {})
      : method(std::move(method)),
        target(std::move(target)),
        fields(std::move(fields)),
        body(std::move(body)) {}

  std::string method;  // "GET", as received
  std::string target;  // "/activities/3?x", as received
  Fields fields;       // as received, in order
  std::string body;
  bool bodyTooLarge = false;  // the body was over BodyLimit() and was not read
  // The first field of that name (any case), if any.
  std::optional<std::string_view> Field(std::string_view name) const;
};

// An answer whole: its fields in the order they are sent, Content-Length included; the
// connection's own field (Connection) is the server's to add.
struct Answer {
  unsigned status = 200;
  Fields fields;
  std::string body;
};

// The event stream for this connection.
struct StartEvents {};

// Runs `activity` again as a replay of `seq`; its answer then comes from Router::Replayed.
struct StartReplay {
  std::uint64_t seq = 0;
  domain::ActivityRequest activity;
  std::vector<std::string> edited;  // what the edit changed: "path", "body"; empty for none
};

using Routed = std::variant<Answer, StartEvents, StartReplay>;

class Router {
 public:
  // `authority` is the one Host accepted ("127.0.0.1:4040"); `token` is asked of a replay and
  // of a download, and put in the page with `nonce`, its script's nonce. `recording` heads the
  // downloads. `store` must outlive the router.
  Router(const Store& store, std::string authority, std::string token, const std::string& nonce,
         record::Header recording);

  Routed Route(const Request& request) const;
  // The largest request body read: the store's body budget.
  std::size_t BodyLimit() const;
  // The answer to a replay once it has finished, by the seq the store gave it: its detail, or
  // 410 when the row is no longer kept (or was never added: 0).
  Answer Replayed(std::uint64_t seq) const;

 private:
  Routed route(const Request& request) const;
  Routed replay(const Request& request, std::uint64_t seq) const;
  Answer download(const Request& request) const;
  std::string detail(const Row& r) const;
  // The refusal of a request that must come from the page (its token, its Origin), if any.
  std::optional<Answer> refusedOutsidePage(const Request& request) const;

  const Store& store_;
  std::string authority_;
  std::string origin_;  // "http://" and the authority
  std::string token_;
  std::string page_;
  std::string policy_;  // the page's Content-Security-Policy
  record::Header recording_;
};

}  // namespace dramlet::inspect::internal
