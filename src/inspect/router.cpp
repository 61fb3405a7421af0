/*
 * Turns a parsed request into a value that tells the server what to do: answer, start the event
 * stream, or run a replay. Route wraps the private route, which checks the Host and the body size
 * before it looks at the path. Downloads and replays go to methods of their own, and both of these
 * pass refusedOutsidePage before they read any row. The store is only read here, through row
 * pointers that are used within the call. A replay takes two calls: Route returns the order, and
 * Replayed builds the answer once the replay's own row has a seq.
 */
#include "inspect/internal/router.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "inspect/internal/download.h"
#include "inspect/internal/page.h"
#include "inspect/internal/view.h"
#include "json/json.h"

namespace dramlet::inspect::internal {
namespace {

// Replaces the first match only; a text without `what` comes back unchanged.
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
  // For "17/replay" the number stops at the slash, giving seq 17 and the rest "/replay". No
  // digits, or a number too large for 64 bits, is an error and ends as a 404.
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
  // Content-Length is taken while `body` still holds the text, so the move has to come after this.
  a.fields = {
      {"Content-Type", std::string(type)},   {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},    {"Content-Length", std::to_string(body.size())}};
  a.body = std::move(body);
  return a;
}

Answer plain(unsigned status, std::string body) {
  // The line break is added before answer() measures the body: "not found" goes out with a length
  // of 10.
  return answer(status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

Answer notAllowed(std::string_view allow) {
  Answer a = plain(405, "method not allowed");
  a.fields.emplace_back("Allow", std::string(allow));
  return a;
}

Answer badRows() { return plain(400, "want ?rows=SEQ,SEQ,..."); }

Answer unknown(std::uint64_t seq) {
  return plain(404, "activity " + std::to_string(seq) + " is no longer kept");
}

// The body posted, back to what the service posts.
json::Body bodyOf(const std::string& text) {
  // Empty text, unreadable text and JSON other than an object all come back as no body.
  if (text.empty()) return std::nullopt;
  Result<json::Value> v = json::ReadValue(text);
  if (!v) return std::nullopt;
  if (auto* object = std::get_if<json::Object>(&v->get())) return std::move(*object);
  return std::nullopt;
}

// What an edited replay changes; an absent member keeps the recorded value.
struct Edit {
  std::optional<std::string> path;
  // Two layers: the outer optional is empty when the key was absent, while an outer value holding
  // an empty Body means to post none.
  std::optional<json::Body> body;
};

Result<Edit> readEdit(std::string_view text) {
  Result<json::Value> v = json::ReadValue(text);
  if (!v) return Error("replay edit: " + v.error().Text());
  auto* members = std::get_if<json::Object>(&v->get());
  if (members == nullptr) return Error(R"(replay edit: want {"path":"...","body":"..."})");
  Edit edit;
  for (auto& [key, value] : *members) {
    // One unknown key refuses the whole edit, so a misspelt key is reported and not taken for
    // "keep the recorded value".
    if (key != "path" && key != "body")
      return Error("replay edit: unknown key " + text::Quote(key));
    auto* s = std::get_if<std::string>(&value.get());
    if (s == nullptr) return Error("replay edit: " + text::Quote(key) + " must be a string");
    if (key == "path") {
      edit.path = std::move(*s);
      continue;
    }
    const std::string_view bodyText = text::TrimSpace(*s);
    if (bodyText.empty() || bodyText == "null") {
      // An empty Body is assigned, not nullopt, which would clear the outer optional and read as
      // "keep the recorded body".
      edit.body = json::Body();
      continue;
    }
    // The body is JSON text inside a JSON string, so it is read a second time: the first read
    // gives the string {"item":"tea"}, this one the object.
    Result<json::Value> body = json::ReadValue(bodyText);
    if (!body) return Error("edited body: " + body.error().Text());
    auto* object = std::get_if<json::Object>(&body->get());
    if (object == nullptr) return Error("edited body: not a JSON object");
    edit.body = json::Body(std::move(*object));
  }
  return edit;
}

}  // namespace

// The view points into `fields`, so it holds only as long as the request is alive and unchanged.
std::optional<std::string_view> Request::Field(std::string_view name) const {
  for (const auto& [n, value] : fields) {
    if (text::EqualFoldAscii(n, name)) return value;
  }
  return std::nullopt;
}

// Members are initialised in the order the class declares them: origin_ needs authority_, and
// page_ needs token_, since both parameters have been moved from by then. The nonce put in the
// page must be the one named in policy_, or the browser will not run the script.
Router::Router(const Store& store, std::string authority, std::string token,
               const std::string& nonce, record::Header recording)
    : store_(store),
      authority_(std::move(authority)),
      origin_("http://" + authority_),
      token_(std::move(token)),
      page_(replaceOnce(replaceOnce(std::string(kPage), "{{TOKEN}}", token_), "{{NONCE}}", nonce)),
      policy_("default-src 'none'; script-src 'nonce-" + nonce +
              "'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
      recording_(std::move(recording)) {}

Routed Router::Route(const Request& request) const {
  Routed routed = route(request);
  if (request.method == "HEAD") {
    // Only the body goes; the Content-Length set by answer() stays and tells the size a GET would
    // get.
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
  // This must come before the replay route: the oversized body was not read, and an empty body
  // there means "replay as it was".
  if (request.bodyTooLarge) {
    return plain(413, "request body over " + std::to_string(BodyLimit()) + " bytes");
  }
  const std::string_view target = request.target;
  // Without a '?' find gives npos, and substr then takes the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view method = request.method;
  if (method == "GET" && path == "/events") return StartEvents{};
  if (path == "/") {
    if (method != "GET" && method != "HEAD") return notAllowed("GET");
    Answer a = answer(200, "text/html; charset=utf-8", page_);
    a.fields.emplace_back("Content-Security-Policy", policy_);
    return a;
  }
  if (path == "/recording") return download(request);
  const auto activity = activityTarget(path);
  if (!activity) return plain(404, "not found");
  const auto [seq, replay] = *activity;
  // `this->` is needed because the bool `replay` from the binding above hides the method of that
  // name.
  if (replay) return this->replay(request, seq);
  if (method != "GET") return notAllowed("GET");
  const Row* r = store_.Find(seq);
  if (r == nullptr) return unknown(seq);
  return answer(200, "application/json", detail(*r));
}

std::string Router::detail(const Row& r) const {
  // The original is looked up anew each time; once it has left the store, Find gives null and the
  // detail is written without it.
  return DetailJson(r, store_.DisplayCut(), r.replayOf ? store_.Find(*r.replayOf) : nullptr);
}

std::size_t Router::BodyLimit() const { return store_.BodyBudget(); }

std::optional<Answer> Router::refusedOutsidePage(const Request& request) const {
  const std::optional<std::string_view> given = request.Field("X-Inspector-Token");
  // The sizes are compared first because CRYPTO_memcmp reads token_.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ.
  if (!given || given->size() != token_.size() ||
      CRYPTO_memcmp(given->data(), token_.data(), token_.size()) != 0) {
    return plain(403, "forbidden: missing or wrong token");
  }
  const std::optional<std::string_view> from = request.Field("Origin");
  // A request without an Origin passes on its token alone, as browsers leave the field out of some
  // same-origin requests. One that is present must match exactly, scheme and port included.
  if (from && *from != origin_) return plain(403, "forbidden: foreign origin");
  return std::nullopt;
}

Routed Router::replay(const Request& request, std::uint64_t seq) const {
  if (request.method != "POST") return notAllowed("POST");
  if (auto refused = refusedOutsidePage(request)) return std::move(*refused);
  const Row* r = store_.Find(seq);
  if (r == nullptr) return unknown(seq);
  Edit edit;
  if (!request.body.empty()) {
    Result<Edit> read = readEdit(request.body);
    if (!read) return plain(400, read.error().Text());
    edit = std::move(*read);
  }
  // An edit of the path alone still needs the recorded body, so it is refused here too; an edit
  // that brings its own body goes ahead.
  if (!edit.body && r->requestBody.dropped) {
    return plain(409, "the request body is no longer kept");
  }
  // The row's request is copied, so the order does not depend on the row staying in the store. Its
  // body is filled in below, because the row keeps that apart as text.
  StartReplay order{seq, r->request, {}};
  json::Body recordedBody = bodyOf(r->requestBody.text);
  // Compared before the moves below empty the edit. Posting the recorded path again is not counted
  // as a change.
  if (edit.path && *edit.path != r->request.Path) order.edited.emplace_back("path");
  // A dropped body leaves empty text, which bodyOf reads as no body. Without the first test, an
  // edit that posts none would look unchanged.
  if (edit.body && (r->requestBody.dropped || *edit.body != recordedBody)) {
    order.edited.emplace_back("body");
  }
  if (edit.path) order.activity.Path = std::move(*edit.path);
  order.activity.Body = edit.body ? std::move(*edit.body) : std::move(recordedBody);
  return order;
}

// GET /recording[?rows=3,5,8]: the rows named (those still kept), or every row.
Answer Router::download(const Request& request) const {
  if (request.method != "GET") return notAllowed("GET");
  if (auto refused = refusedOutsidePage(request)) return std::move(*refused);
  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  // Both "/recording" and "/recording?" give an empty query, which asks for every row.
  std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  std::vector<const Row*> rows;
  if (query.empty()) {
    for (const Row& r : store_.Rows()) rows.push_back(&r);
  } else {
    constexpr std::string_view kRows = "rows=";
    if (!query.starts_with(kRows)) return badRows();
    query.remove_prefix(kRows.size());
    // Each turn reads one number and then wants the end or a comma: "3,5" gives 3, leaves ",5",
    // then gives 5. A trailing comma leaves nothing to parse and is refused, as is "3&x=1". A seq
    // that is not kept is skipped without an error.
    for (;;) {
      std::uint64_t seq = 0;
      const auto parsed = std::from_chars(query.data(), query.data() + query.size(), seq);
      if (parsed.ec != std::errc() || parsed.ptr == query.data()) {
        return badRows();
      }
      if (const Row* r = store_.Find(seq)) rows.push_back(r);
      query.remove_prefix(static_cast<std::size_t>(parsed.ptr - query.data()));
      if (query.empty()) break;
      if (query.front() != ',') return badRows();
      query.remove_prefix(1);
    }
    // unique removes only neighbours that are equal, so the sort must come first: "8,3,8" becomes
    // rows 3 and 8.
    std::sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->seq < b->seq; });
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  }
  Download d = RecordingOf(rows, recording_);
  Answer a = answer(200, "application/x-ndjson; charset=utf-8", std::move(d.text));
  a.fields.emplace_back("Content-Disposition",
                        "attachment; filename=\"" + RecordingFileName(recording_.startedAt) + "\"");
  // The count travels as a field so that the body holds nothing but the recording.
  a.fields.emplace_back("X-Inspector-Left-Out", std::to_string(d.leftOut));
  return a;
}

Answer Router::Replayed(std::uint64_t seq) const {
  // Seqs start at 1, so a 0 finds no row and takes the 410 as well.
  const Row* r = store_.Find(seq);
  if (r == nullptr) return plain(410, "the replay is no longer kept");
  return answer(200, "application/json", detail(*r));
}

}  // namespace dramlet::inspect::internal
