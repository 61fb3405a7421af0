// The inspector's routes (listed in inspect.h) as plain values: a parsed request in, what to do
// out (an answer, the event stream, or a replay to run). No I/O and no clock: the table of
// routes and refusals is all here, and tests reach it without a socket.
//
// Refused: a Host other than the listening address (403, before anything else), a replay
// without the token (403) or from a foreign Origin (403), another method (405 with Allow), an
// unknown path (404), an activity no longer kept (404), a replay whose body has gone (409). A
// HEAD request gets the GET answer's fields without its body.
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

namespace dramlet::inspect::internal {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", as received
  std::string target;  // "/activities/3?x", as received
  Fields fields;       // as received, in order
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
};

using Routed = std::variant<Answer, StartEvents, StartReplay>;

class Router {
 public:
  // `authority` is the one Host accepted ("127.0.0.1:4040"); `token` is asked of a replay and
  // put in the page with `nonce`, its script's nonce. `store` must outlive the router.
  Router(const Store& store, std::string authority, std::string token, const std::string& nonce);

  Routed Route(const Request& request) const;
  // The answer to a replay once it has finished, by the seq the store gave it: its detail, or
  // 410 when the row is no longer kept (or was never added: 0).
  Answer Replayed(std::uint64_t seq) const;

 private:
  Routed route(const Request& request) const;
  Routed replay(const Request& request, std::uint64_t seq) const;

  const Store& store_;
  std::string authority_;
  std::string origin_;  // "http://" and the authority
  std::string token_;
  std::string page_;
  std::string policy_;  // the page's Content-Security-Policy
};

}  // namespace dramlet::inspect::internal
