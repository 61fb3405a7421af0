#include "inspect/internal/store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <utility>

#include "json/json.h"

namespace dramlet::inspect::internal {
namespace {

constexpr std::size_t kDurations = 1024;
constexpr auto kMode = json::Mode::kHtmlSafe;

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendMs(std::string& out, std::chrono::nanoseconds d) {
  // Microsecond precision is plenty for a person, and keeps the figures short.
  (void)json::AppendNumber(out, static_cast<double>(d.count() / 1000) / 1000.0);
}

void appendOptionalMs(std::string& out, const std::optional<double>& ms) {
  if (!ms) {
    out += "null";
    return;
  }
  (void)json::AppendNumber(out, std::round(*ms * 1000.0) / 1000.0);
}

void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

std::string_view stateName(State s) {
  switch (s) {
    case State::kRunning:
      return "running";
    case State::kAnswered:
      return "answered";
    case State::kFailed:
      return "failed";
  }
  return "running";
}

// The request line and the fields of a head as the exchange wrote it.
void appendHead(std::string& out, std::string_view head) {
  const std::size_t lineEnd = head.find("\r\n");
  appendKey(out, "line");
  json::AppendString(out, head.substr(0, lineEnd), kMode);
  out += ",\"headers\":[";
  bool first = true;
  std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    if (field.empty()) continue;
    const std::size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (!first) out += ',';
    first = false;
    out += '[';
    json::AppendString(out, name, kMode);
    out += ',';
    json::AppendString(out, value, kMode);
    out += ']';
  }
  out += ']';
}

}  // namespace

std::string_view CutUtf8(std::string_view text, std::size_t cut) {
  if (text.size() <= cut) return text;
  std::size_t end = cut;
  // Back off over continuation bytes to the start of the sequence that the cut would split.
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  return text.substr(0, end);
}

std::string Rfc3339Millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  const auto frac = static_cast<int>(ms % 1000);
  out += '.';
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
  out += 'Z';
  return out;
}

std::uint64_t Store::Add(service::ActivityReport report, std::optional<std::uint64_t> replayOf,
                         std::chrono::system_clock::time_point now) {
  if (records_.size() == limits_.maxActivities) evictOldest();
  Record& r = records_.emplace_back();
  r.seq = nextSeq_++;
  r.time = now;
  r.request = std::move(report.request);
  r.replayOf = replayOf;
  r.trace = std::move(report.trace);
  keep(r, r.requestBody, report.body, /*whole=*/true);
  if (replayOf) {
    runningReplays_.insert(r.seq);
  } else {
    ++inFlight_;
  }
  changed(r);
  fitBudget();
  return r.seq;
}

void Store::Finish(std::uint64_t seq, const service::ActivityOutcome& outcome,
                   std::chrono::steady_clock::time_point now) {
  // A row that has left still counts in the figures.
  if (runningReplays_.erase(seq) == 0) {
    --inFlight_;
    ++(outcome.failed ? failed_ : answered_);
    const std::int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    Second& s = seconds_[second % 10];
    if (s.at != second) s = Second{second, 0};
    ++s.finished;
    if (outcome.trace) {
      const double ms = static_cast<double>(outcome.duration.count()) / 1e6;
      if (durationsMs_.size() < kDurations) {
        durationsMs_.push_back(ms);
      } else {
        durationsMs_[durationsNext_] = ms;
      }
      durationsNext_ = (durationsNext_ + 1) % kDurations;
    }
  }
  Record* r = find(seq);
  if (r == nullptr) return;
  r->state = outcome.failed ? State::kFailed : State::kAnswered;
  r->status = outcome.response.StatusCode;
  r->duration = outcome.duration;
  if (outcome.failed) {
    r->failure = outcome.response.Body;
  } else {
    keep(*r, r->responseBody, outcome.response.Body, /*whole=*/false);
  }
  changed(*r);
  fitBudget();
}

const Record* Store::Find(std::uint64_t seq) const {
  if (records_.empty() || seq < records_.front().seq || seq > records_.back().seq) return nullptr;
  return &records_[seq - records_.front().seq];
}

Record* Store::find(std::uint64_t seq) {
  return const_cast<Record*>(std::as_const(*this).Find(seq));
}

// A body that alone is over the budget is not kept, and takes no other row's with it.
void Store::keep(Record& r, KeptBody& body, std::string_view text, bool whole) {
  body.bytes = text.size();
  const std::string_view kept = whole ? text : CutUtf8(text, limits_.displayCut);
  if (r.bodiesDropped || kept.size() > limits_.bodyBudget) {
    r.bodiesDropped = true;
    body.dropped = body.bytes > 0;
    return;
  }
  body.text = std::string(kept);
  bodyBytes_ += body.text.size();
}

void Store::changed(Record& r) {
  if (!tracking_ || r.queued) return;
  r.queued = true;
  changed_.push_back(r.seq);
}

void Store::Track(bool on) {
  tracking_ = on;
  if (on) return;
  for (std::uint64_t seq : changed_) {
    if (Record* r = find(seq)) r->queued = false;
  }
  changed_.clear();
}

std::string Store::TakeChanged() {
  if (changed_.empty()) return "";
  std::string out = "[";
  bool first = true;
  for (std::uint64_t seq : changed_) {
    Record* r = find(seq);
    if (r == nullptr) continue;
    r->queued = false;
    if (!first) out += ',';
    first = false;
    AppendRow(out, *r);
  }
  changed_.clear();
  out += ']';
  return first ? "" : out;
}

void Store::evictOldest() {
  Record& r = records_.front();
  bodyBytes_ -= r.requestBody.text.size() + r.responseBody.text.size();
  records_.pop_front();
  if (budgetCursor_ > 0) --budgetCursor_;
}

// Drops bodies, oldest row first, until the kept ones fit the budget. A row whose bodies went
// keeps none: an answer still to come is not kept either.
void Store::fitBudget() {
  while (bodyBytes_ > limits_.bodyBudget && budgetCursor_ < records_.size()) {
    Record& r = records_[budgetCursor_++];
    r.bodiesDropped = true;
    for (KeptBody* b : {&r.requestBody, &r.responseBody}) {
      bodyBytes_ -= b->text.size();
      std::string().swap(b->text);
      b->dropped = b->bytes > 0;
    }
  }
}

Figures Store::FiguresAt(std::chrono::steady_clock::time_point now) const {
  Figures f;
  f.inFlight = inFlight_;
  f.answered = answered_;
  f.failed = failed_;
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t finished = 0;
  for (const Second& s : seconds_) {
    if (s.at > second - 10 && s.at <= second) finished += s.finished;
  }
  f.perSecond = static_cast<double>(finished) / 10.0;
  if (!durationsMs_.empty()) {
    std::vector<double> sorted = durationsMs_;
    auto at = [&](double q) {
      const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(i),
                       sorted.end());
      return sorted[i];
    };
    f.p50Ms = at(0.50);
    f.p99Ms = at(0.99);
  }
  return f;
}

void Store::AppendRow(std::string& out, const Record& r) {
  out += "{\"seq\":";
  appendInt(out, static_cast<std::int64_t>(r.seq));
  out += ",\"time\":\"";
  out += Rfc3339Millis(r.time);
  out += "\",\"id\":";
  json::AppendString(out, r.request.Id, kMode);
  out += ",\"verb\":";
  json::AppendString(out, r.request.Verb, kMode);
  out += ",\"port\":";
  appendInt(out, r.request.Port);
  out += ",\"path\":";
  json::AppendString(out, r.request.Path, kMode);
  out += ",\"status\":";
  if (r.state == State::kRunning) {
    out += "null,\"durationMs\":null";
  } else {
    appendInt(out, r.status);
    out += ",\"durationMs\":";
    appendMs(out, r.duration);
  }
  out += ",\"state\":\"";
  out += stateName(r.state);
  out += "\",\"replayOf\":";
  if (r.replayOf) {
    appendInt(out, static_cast<std::int64_t>(*r.replayOf));
  } else {
    out += "null";
  }
  out += '}';
}

void Store::appendBody(std::string& out, const KeptBody& body) const {
  const std::string_view shown = CutUtf8(body.text, limits_.displayCut);
  appendKey(out, "body");
  json::AppendString(out, shown, kMode);
  out += ",\"bodyBytes\":";
  appendInt(out, static_cast<std::int64_t>(body.bytes));
  out += ",\"bodyShownBytes\":";
  appendInt(out, static_cast<std::int64_t>(shown.size()));
  out += ",\"bodyCut\":";
  out += !body.dropped && shown.size() < body.bytes ? "true" : "false";
  out += ",\"bodyDropped\":";
  out += body.dropped ? "true" : "false";
}

std::string Store::Detail(const Record& r) const {
  std::string out = "{\"row\":";
  AppendRow(out, r);
  out += ",\"request\":{";
  if (r.trace && !r.trace->heads.empty()) {
    appendHead(out, r.trace->heads.front());
  } else {
    // Carried out without an exchange (a verb other than POST), or not yet written.
    out += "\"line\":null,\"headers\":[]";
  }
  out += ',';
  appendBody(out, r.requestBody);
  out += "},\"redirects\":[";
  if (r.trace) {
    bool first = true;
    for (const http::ExchangeTrace::Redirect& hop : r.trace->redirects) {
      if (!first) out += ',';
      first = false;
      out += "{\"status\":";
      appendInt(out, hop.status);
      out += ",\"location\":";
      json::AppendString(out, hop.location, kMode);
      out += '}';
    }
  }
  out += "],\"response\":";
  if (r.state == State::kAnswered) {
    out += "{\"status\":";
    appendInt(out, r.status);
    out += ',';
    appendBody(out, r.responseBody);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"failure\":";
  if (r.state == State::kFailed) {
    json::AppendString(out, r.failure, kMode);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string Store::FiguresJson(const Figures& f) {
  std::string out = "{\"inFlight\":";
  appendInt(out, f.inFlight);
  out += ",\"answered\":";
  appendInt(out, f.answered);
  out += ",\"failed\":";
  appendInt(out, f.failed);
  out += ",\"perSecond\":";
  (void)json::AppendNumber(out, f.perSecond);
  out += ",\"p50Ms\":";
  appendOptionalMs(out, f.p50Ms);
  out += ",\"p99Ms\":";
  appendOptionalMs(out, f.p99Ms);
  out += '}';
  return out;
}

}  // namespace dramlet::inspect::internal
