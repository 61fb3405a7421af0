// The inspector's router on arbitrary requests. The input is read as a request: a first byte of
// switches (bit 0: the body was over the limit; bit 1: the right Host is put first; bit 2: the
// right token; bit 3: the page's own Origin), then "\n"-separated lines: the method, the target,
// "name: value" fields up to an empty line, and the rest is the body. The router runs over a
// store holding an answered row, a failed one, a running one, a replay, and one whose bodies
// the budget took.
//
// Must hold: no crash; the same request is routed the same way twice; every answer's fields
// carry no CR, LF or NUL (nothing a request holds can split the head), Content-Length is the
// body's size (a HEAD answer has the GET's fields and no body), and the status is one the router
// gives; a request for another Host is refused with 403 whatever else it holds; JSON answers
// are valid JSON and downloads read back as recordings with no line skipped; the event stream
// starts only for a GET, and a replay only for a POST with the token, of a row that is kept.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "inspect/internal/router.h"
#include "inspect/internal/store.h"
#include "json/json.h"
#include "record/record.h"

namespace {

using namespace dramlet;
using namespace dramlet::inspect::internal;
using namespace std::chrono_literals;

constexpr std::string_view kAuthority = "127.0.0.1:4040";
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kNonce = "fedcba9876543210";

service::ActivityReport report(std::string id, std::string body, std::string message) {
  service::ActivityReport r;
  r.request.Id = std::move(id);
  r.request.Verb = "POST";
  r.request.Port = 8080;
  r.request.Path = "/orders/\"<8>";
  r.body = std::move(body);
  r.message = std::move(message);
  return r;
}

service::ActivityOutcome outcome(std::string id, std::int64_t status, std::string body,
                                 bool failed = false) {
  service::ActivityOutcome o;
  o.response = domain::ActivityResponse{std::move(id), status, std::move(body)};
  o.failed = failed;
  o.duration = 12ms;
  o.trace = std::make_shared<http::ExchangeTrace>();
  o.trace->heads.push_back({"POST", "/orders/8", "HTTP/1.1", {{"Host", "localhost:8080"}}});
  o.trace->redirects.push_back({307, "/orders/\xff"});
  return o;
}

Store& theStore() {
  static Store* store = [] {
    auto* s = new Store(Limits{.bodyBudget = 600, .displayCut = 24, .maxActivities = 100});
    const auto wall = std::chrono::system_clock::time_point{} + 1'797'500'000s;
    const auto steady = std::chrono::steady_clock::time_point{} + 1000s;
    const std::uint64_t answered = s->Add(
        report("a1", R"({"item":"tea","note":"\u2028 é"})", R"({"id":"a1","verb":"POST"})"), wall);
    s->Finish(answered, outcome("a1", 200, "{\"echo\":\"\xe2\x80\xa8<\"}"), steady);
    const std::uint64_t failed = s->Add(report("f\n2", "{}", R"({"id":"f\n2"})"), wall);
    s->Finish(failed, outcome("f\n2", 500, "dial tcp: connection refused", true), steady);
    s->Add(report("r3", "{}", R"({"id":"r3"})"), wall);  // still running
    service::ActivityReport replay = report("a1", "{}", "");
    replay.replayOf = answered;
    s->Finish(s->Add(std::move(replay), wall), outcome("a1", 201, "again"), steady);
    // Over the budget with what is kept already: the oldest bodies go.
    const std::uint64_t big =
        s->Add(report("big", std::string(300, 'x'), std::string(100, 'm')), wall);
    s->Finish(big, outcome("big", 200, std::string(100, 'y')), steady);
    return s;
  }();
  return *store;
}

const Router& theRouter() {
  static const Router* router = [] {
    record::Header header;
    header.clientVersion = "0.0.0-dev";
    header.simulator = "sim.example:443";
    header.startedAt = "2026-12-18T04:15:18.123Z";
    return new Router(theStore(), std::string(kAuthority), std::string(kToken), std::string(kNonce),
                      header);
  }();
  return *router;
}

Request requestOf(std::string_view input) {
  Request r;
  if (input.empty()) return r;
  const auto switches = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  r.bodyTooLarge = (switches & 1) != 0;
  if ((switches & 2) != 0) r.fields.emplace_back("Host", std::string(kAuthority));
  if ((switches & 4) != 0) r.fields.emplace_back("X-Inspector-Token", std::string(kToken));
  if ((switches & 8) != 0) r.fields.emplace_back("Origin", "http://" + std::string(kAuthority));
  const auto line = [&input]() {
    const std::size_t end = input.find('\n');
    const std::string_view l = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return std::string(l);
  };
  r.method = line();
  r.target = line();
  while (!input.empty()) {
    const std::string field = line();
    if (field.empty()) break;
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) {
      r.fields.emplace_back(field, "");
    } else {
      const std::size_t value = field.find_first_not_of(' ', colon + 1);
      r.fields.emplace_back(field.substr(0, colon),
                            value == std::string::npos ? "" : field.substr(value));
    }
  }
  r.body = std::string(input);
  return r;
}

bool headSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos;
}

std::string_view fieldOf(const Answer& a, std::string_view name) {
  for (const auto& [n, v] : a.fields) {
    if (n == name) return v;
  }
  std::abort();  // every answer carries Content-Type and Content-Length
}

bool sameRouted(const Routed& a, const Routed& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<Answer>(&a)) {
    const auto& y = std::get<Answer>(b);
    return x->status == y.status && x->fields == y.fields && x->body == y.body;
  }
  if (const auto* x = std::get_if<StartReplay>(&a)) {
    const auto& y = std::get<StartReplay>(b);
    return x->seq == y.seq && x->activity.Path == y.activity.Path &&
           x->activity.Body == y.activity.Body;
  }
  return true;
}

void checkAnswer(const Request& request, const Answer& a) {
  switch (a.status) {
    case 200:
    case 400:
    case 403:
    case 404:
    case 405:
    case 409:
    case 410:
    case 413:
      break;
    default:
      std::abort();
  }
  for (const auto& [name, value] : a.fields) {
    if (!headSafe(name) || !headSafe(value)) std::abort();
  }
  const bool head = request.method == "HEAD";
  if (head && !a.body.empty()) std::abort();
  if (!head && fieldOf(a, "Content-Length") != std::to_string(a.body.size())) std::abort();
  if (head || a.status != 200) return;
  const std::string_view type = fieldOf(a, "Content-Type");
  if (type == "application/json" && !json::Validate(a.body).ok()) std::abort();
  if (type.starts_with("application/x-ndjson")) {
    Result<record::Recording> rec = record::ParseRecording(a.body);
    if (!rec.ok() || !rec->skipped.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Router& router = theRouter();
  const Request request = requestOf(std::string_view(reinterpret_cast<const char*>(data), size));
  const Routed routed = router.Route(request);
  if (!sameRouted(routed, router.Route(request))) std::abort();

  const std::optional<std::string_view> host = request.Field("Host");
  const bool ourHost = host && host->size() == kAuthority.size() &&
                       std::string_view(*host) == kAuthority;  // no letters: case is moot
  if (!ourHost) {
    const auto* a = std::get_if<Answer>(&routed);
    if (a == nullptr || a->status != 403) std::abort();
  }
  if (const auto* a = std::get_if<Answer>(&routed)) {
    checkAnswer(request, *a);
  } else if (std::holds_alternative<StartEvents>(routed)) {
    if (request.method != "GET") std::abort();
  } else {
    const auto& replay = std::get<StartReplay>(routed);
    const std::optional<std::string_view> token = request.Field("X-Inspector-Token");
    if (request.method != "POST" || !token || *token != kToken) std::abort();
    if (theStore().Find(replay.seq) == nullptr) std::abort();
  }
  // The answer to a finished replay of any seq the target names.
  std::uint64_t seq = 0;
  for (char c : request.target) {
    if (c >= '0' && c <= '9') seq = seq * 10 + static_cast<std::uint64_t>(c - '0');
  }
  checkAnswer(Request{}, router.Replayed(seq));
  return 0;
}
