#include "inspect/internal/router.h"

#include <openssl/crypto.h>

#include <charconv>

#include "base/text.h"
#include "inspect/internal/page.h"
#include "inspect/internal/view.h"
#include "json/json.h"

namespace dramlet::inspect::internal {
namespace {

std::string replaceOnce(std::string text, std::string_view what, std::string_view with) {
  const std::size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// "/activities/17" or "/activities/17/replay": the seq and whether it is the replay.
std::optional<std::pair<std::uint64_t, bool>> activityTarget(std::string_view path) {
  constexpr std::string_view kPrefix = "/activities/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  std::uint64_t seq = 0;
  const auto parsed = std::from_chars(path.data(), path.data() + path.size(), seq);
  if (parsed.ec != std::errc() || parsed.ptr == path.data()) return std::nullopt;
  const std::string_view rest(parsed.ptr, static_cast<std::size_t>(path.end() - parsed.ptr));
  if (rest.empty()) return std::make_pair(seq, false);
  if (rest == "/replay") return std::make_pair(seq, true);
  return std::nullopt;
}

Answer answer(unsigned status, std::string_view type, std::string body) {
  Answer a;
  a.status = status;
  a.fields = {
      {"Content-Type", std::string(type)},   {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},    {"Content-Length", std::to_string(body.size())}};
  a.body = std::move(body);
  return a;
}

Answer plain(unsigned status, std::string body) {
  return answer(status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

Answer notAllowed(std::string_view allow) {
  Answer a = plain(405, "method not allowed");
  a.fields.emplace_back("Allow", std::string(allow));
  return a;
}

Answer unknown(std::uint64_t seq) {
  return plain(404, "activity " + std::to_string(seq) + " is no longer kept");
}

// The body posted, back to what the service posts.
json::Body bodyOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Result<json::Value> v = json::ReadValue(text);
  if (!v) return std::nullopt;
  if (auto* object = std::get_if<json::Object>(&v->get())) return std::move(*object);
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::Field(std::string_view name) const {
  for (const auto& [n, value] : fields) {
    if (text::EqualFoldAscii(n, name)) return value;
  }
  return std::nullopt;
}

Router::Router(const Store& store, std::string authority, std::string token,
               const std::string& nonce)
    : store_(store),
      authority_(std::move(authority)),
      origin_("http://" + authority_),
      token_(std::move(token)),
      page_(replaceOnce(replaceOnce(std::string(kPage), "{{TOKEN}}", token_), "{{NONCE}}", nonce)),
      policy_("default-src 'none'; script-src 'nonce-" + nonce +
              "'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'") {}

Routed Router::Route(const Request& request) const {
  Routed routed = route(request);
  if (request.method == "HEAD") {
    if (auto* a = std::get_if<Answer>(&routed)) a->body.clear();
  }
  return routed;
}

Routed Router::route(const Request& request) const {
  // Only this server's own address: a page loaded from any other name (DNS rebinding) gets
  // nothing.
  const std::optional<std::string_view> host = request.Field("Host");
  if (!host || !text::EqualFoldAscii(*host, authority_)) {
    return plain(403, "forbidden: the Host must be " + authority_);
  }
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view method = request.method;
  if (method == "GET" && path == "/events") return StartEvents{};
  if (path == "/") {
    if (method != "GET" && method != "HEAD") return notAllowed("GET");
    Answer a = answer(200, "text/html; charset=utf-8", page_);
    a.fields.emplace_back("Content-Security-Policy", policy_);
    return a;
  }
  const auto activity = activityTarget(path);
  if (!activity) return plain(404, "not found");
  const auto [seq, replay] = *activity;
  if (replay) return this->replay(request, seq);
  if (method != "GET") return notAllowed("GET");
  const Record* r = store_.Find(seq);
  if (r == nullptr) return unknown(seq);
  return answer(200, "application/json", DetailJson(*r, store_.DisplayCut()));
}

Routed Router::replay(const Request& request, std::uint64_t seq) const {
  if (request.method != "POST") return notAllowed("POST");
  const std::optional<std::string_view> given = request.Field("X-Inspector-Token");
  if (!given || given->size() != token_.size() ||
      CRYPTO_memcmp(given->data(), token_.data(), token_.size()) != 0) {
    return plain(403, "forbidden: missing or wrong token");
  }
  const std::optional<std::string_view> from = request.Field("Origin");
  if (from && *from != origin_) return plain(403, "forbidden: foreign origin");
  const Record* r = store_.Find(seq);
  if (r == nullptr) return unknown(seq);
  if (r->requestBody.dropped) return plain(409, "the request body is no longer kept");
  StartReplay order{seq, r->request};
  order.activity.Body = bodyOf(r->requestBody.text);
  return order;
}

Answer Router::Replayed(std::uint64_t seq) const {
  const Record* r = store_.Find(seq);
  if (r == nullptr) return plain(410, "the replay is no longer kept");
  return answer(200, "application/json", DetailJson(*r, store_.DisplayCut()));
}

}  // namespace dramlet::inspect::internal
