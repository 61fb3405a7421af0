/*
 * Turns inspector rows, one row in detail, summary figures and a start-up text into JSON. Each
 * function outside the unnamed namespace fills a local string through one json::Writer and returns
 * it, keeping nothing between calls. The helpers append at the writer's current position:
 * writeRow, writeMs and writeComparison each write one whole value, while writeHead and writeBody
 * write members into an object the caller has already opened. The list and the detail text share
 * writeRow, so a row has the same shape in both.
 */
#include "inspect/internal/view.h"

#include <cmath>
#include <optional>
#include <string>

#include "json/json.h"
#include "record/record.h"
#include "replay/compare.h"
#include "service/activity_service.h"

namespace dramlet::inspect::internal {
namespace {

constexpr auto kMode = json::Mode::kHtmlSafe;

std::string_view stateName(State s) {
  switch (s) {
    case State::kRunning:
      return "running";
    case State::kAnswered:
      return "answered";
    case State::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "running";
}

// Microsecond precision is plenty for a person, and keeps the figures short. The values are
// finite, so the writer cannot refuse them.
void writeMs(json::Writer& w, std::chrono::nanoseconds d) {
  // Integer division drops the rest instead of rounding: 1,234,567 ns becomes 1234 µs, written as
  // 1.234.
  const std::int64_t micros = d.count() / 1000;
  (void)w.Number(static_cast<double>(micros) / 1000.0);
}

// Unlike the overload above, this one rounds to the nearest microsecond: 1.2346 ms becomes 1234.6,
// then 1235, written as 1.235. An absent value is null, so the key before it still gets a value.
void writeMs(json::Writer& w, const std::optional<double>& ms) {
  if (!ms) {
    w.Null();
    return;
  }
  (void)w.Number(std::round(*ms * 1000.0) / 1000.0);
}

void writeRow(json::Writer& w, const Row& r) {
  w.BeginObject();
  w.Key("seq");
  w.Int(static_cast<std::int64_t>(r.seq));
  w.Key("time");
  w.String(record::FormatTime(r.time));
  w.Key("id");
  w.String(r.request.Id);
  w.Key("verb");
  w.String(r.request.Verb);
  w.Key("port");
  w.Int(r.request.Port);
  w.Key("path");
  w.String(r.request.Path);
  w.Key("status");
  // Both branches write status and durationMs, so a running row has the same keys as a finished
  // one, with null for what is not known yet.
  if (r.state == State::kRunning) {
    w.Null();
    w.Key("durationMs");
    w.Null();
  } else {
    w.Int(r.status);
    w.Key("durationMs");
    writeMs(w, r.duration);
  }
  w.Key("state");
  w.String(stateName(r.state));
  w.Key("replayOf");
  if (r.replayOf) {
    w.Int(static_cast<std::int64_t>(*r.replayOf));
  } else {
    w.Null();
  }
  w.Key("edited");
  w.BeginArray();
  for (const std::string& what : r.edited) w.String(what);
  w.EndArray();
  // Only on the rows it concerns.
  if (r.state == State::kFailed && r.notListening) {
    w.Key("hint");
    w.String("nothing is listening on the local port");
  }
  w.EndObject();
}

// A finished replay against the answer of the row it repeats, by the comparison of --replay.
// The original's answer is what went back to the simulator: the status and body, or for a
// failed local call the client's own status and the failure text.
void writeComparison(json::Writer& w, const Row& r, const Row* original) {
  if (!r.replayOf || r.state == State::kRunning) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("verdict");
  // Stays empty for the verdicts failed, unknown and same, which makes the difference member below
  // null.
  std::optional<replay::Difference> difference;
  // Tested before the original is looked at, so a failed replay reads "failed" even when the
  // original is absent or still running.
  if (r.state == State::kFailed) {
    w.String("failed");
  } else if (original == nullptr || original->state == State::kRunning ||
             (original->state == State::kAnswered && original->responseBody.dropped) ||
             r.responseBody.dropped) {
    w.String("unknown");
  } else {
    // A failed original is compared by its failure text, which is why the dropped flag of its body
    // is ignored above.
    const replay::Answer recorded{original->status, original->state == State::kFailed
                                                        ? original->failure
                                                        : original->responseBody.text};
    difference = replay::Compare(recorded, {r.status, r.responseBody.text});
    w.String(difference ? "different" : "same");
  }
  w.Key("difference");
  if (difference) {
    w.BeginObject();
    w.Key("path");
    w.String(difference->path);
    w.Key("recorded");
    w.String(difference->recorded);
    w.Key("now");
    w.String(difference->now);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

// The request line and the fields of a head as the exchange sent it, secrets masked.
void writeHead(json::Writer& w, const http::ExchangeTrace::Head& head) {
  w.Key("line");
  w.String(head.method + " " + head.target + " " + std::string(head.version));
  w.Key("headers");
  w.BeginArray();
  // Each field is a name and value pair in an array, not an object member, so repeated names and
  // their order survive.
  for (const auto& [name, value] : head.fields) {
    w.BeginArray();
    w.String(name);
    w.String(service::IsSecretField(name) ? service::kRedacted : std::string_view(value));
    w.EndArray();
  }
  w.EndArray();
}

// The body's members, inside its object.
void writeBody(json::Writer& w, const KeptBody& body, std::size_t displayCut) {
  const std::string_view shown = CutUtf8(body.text, displayCut);
  w.Key("body");
  w.String(shown);
  w.Key("bodyBytes");
  w.Int(static_cast<std::int64_t>(body.bytes));
  w.Key("bodyShownBytes");
  w.Int(static_cast<std::int64_t>(shown.size()));
  w.Key("bodyCut");
  // Measured against body.bytes, not the kept text: with bytes at 5000 and 1000 shown it is true,
  // even if only 1000 were kept. A dropped body is reported by its own flag instead.
  w.Bool(!body.dropped && shown.size() < body.bytes);
  w.Key("bodyDropped");
  w.Bool(body.dropped);
}

}  // namespace

// The pointers must not be null; an empty span gives [].
std::string RowsJson(std::span<const Row* const> rows) {
  std::string out;
  json::Writer w(out, kMode);
  w.BeginArray();
  for (const Row* r : rows) writeRow(w, *r);
  w.EndArray();
  return out;
}

// A null original is allowed: a finished replay that did not fail then gets the verdict "unknown".
std::string DetailJson(const Row& r, std::size_t displayCut, const Row* original) {
  std::string out;
  json::Writer w(out, kMode);
  w.BeginObject();
  w.Key("row");
  writeRow(w, r);
  w.Key("request");
  w.BeginObject();
  // Only the first head is shown; redirects are listed separately below.
  if (r.trace && !r.trace->heads.empty()) {
    writeHead(w, r.trace->heads.front());
  } else {
    // Carried out without an exchange (a verb other than POST), or not yet written.
    w.Key("line");
    w.Null();
    w.Key("headers");
    w.BeginArray();
    w.EndArray();
  }
  writeBody(w, r.requestBody, displayCut);
  w.EndObject();
  w.Key("redirects");
  w.BeginArray();
  if (r.trace) {
    for (const http::ExchangeTrace::Redirect& hop : r.trace->redirects) {
      w.BeginObject();
      w.Key("status");
      w.Int(hop.status);
      w.Key("location");
      w.String(hop.location);
      w.EndObject();
    }
  }
  w.EndArray();
  w.Key("response");
  // A failed row has null here, though its status still appears under row and its text under
  // failure.
  if (r.state == State::kAnswered) {
    w.BeginObject();
    w.Key("status");
    w.Int(r.status);
    writeBody(w, r.responseBody, displayCut);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("failure");
  if (r.state == State::kFailed) {
    w.String(r.failure);
  } else {
    w.Null();
  }
  w.Key("comparison");
  writeComparison(w, r, original);
  w.EndObject();
  return out;
}

std::string FiguresJson(const Figures& f) {
  std::string out;
  json::Writer w(out, kMode);
  w.BeginObject();
  w.Key("inFlight");
  w.Int(f.inFlight);
  w.Key("answered");
  w.Int(f.answered);
  w.Key("failed");
  w.Int(f.failed);
  // Number writes nothing for a NaN or an infinity, which would leave this key without a value, so
  // perSecond has to be finite.
  w.Key("perSecond");
  (void)w.Number(f.perSecond);
  w.Key("p50Ms");
  writeMs(w, f.p50Ms);
  w.Key("p99Ms");
  writeMs(w, f.p99Ms);
  w.EndObject();
  return out;
}

std::string HelloJson(std::string_view simulator, std::string_view startedAt) {
  std::string out;
  json::Writer w(out, kMode);
  w.BeginObject();
  w.Key("simulator");
  w.String(simulator);
  w.Key("startedAt");
  w.String(startedAt);
  w.EndObject();
  return out;
}

}  // namespace dramlet::inspect::internal
