/*
 * Holds the activities' rows in a deque, together with running totals for the figures. Add opens a
 * row and Finish closes it; both store bodies through keep, queue the row as changed, and end with
 * fitBudget. The totals are kept apart from the rows, so evicting a row does not alter them.
 * Changed rows are queued by seq, not by pointer, so one evicted in the meantime is simply
 * skipped.
 */
#include "inspect/internal/store.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace dramlet::inspect::internal {
namespace {

constexpr std::size_t kDurations = 1024;

}  // namespace

std::string_view CutUtf8(std::string_view text, std::size_t cut) {
  if (text.size() <= cut) return text;
  std::size_t end = cut;
  // Back off over continuation bytes to the start of the sequence that the cut would split.
  std::size_t back = 0;
  // With "a" followed by a two-byte character, a cut at 2 falls on the second of its bytes, so the
  // end moves back to 1 and "a" is left. Three steps are enough, as a sequence has at most four
  // bytes.
  while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  return text.substr(0, end);
}

std::uint64_t Store::Add(service::ActivityReport report,
                         std::chrono::system_clock::time_point now) {
  // Evicting before the append keeps the count from going over the limit.
  if (rows_.size() == limits_.maxActivities) evictOldest();
  Row& r = rows_.emplace_back();
  r.seq = nextSeq_++;
  r.time = now;
  r.request = std::move(report.request);
  r.replayOf = report.replayOf;
  r.trace = std::move(report.trace);
  keep(r, r.requestBody, report.body);
  keep(r, r.message, report.message);
  if (r.replayOf) {
    runningReplays_.insert(r.seq);
  } else {
    ++inFlight_;
  }
  changed(r);
  // Runs last because the new row's own bodies can be over together: with a budget of 32 MiB, a
  // body and a message of 20 MiB each both go.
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
    // Seconds 1007 and 1017 share slot 7; a slot still holding an older second is reset before it
    // counts.
    if (s.at != second) s = Second{second, 0};
    ++s.finished;
    if (outcome.trace) {
      const double ms = static_cast<double>(outcome.duration.count()) / 1e6;
      if (durationsMs_.size() < kDurations) {
        durationsMs_.push_back(ms);
      } else {
        durationsMs_[durationsNext_] = ms;
      }
      // The index also advances while the ring fills, so it is back at 0, the oldest entry, when
      // the first overwrite comes.
      durationsNext_ = (durationsNext_ + 1) % kDurations;
    }
  }
  Row* r = find(seq);
  if (r == nullptr) return;
  r->state = outcome.failed ? State::kFailed : State::kAnswered;
  r->status = outcome.response.StatusCode;
  r->duration = outcome.duration;
  if (outcome.failed) {
    // For a failure the response body is the reason; it is kept as `failure`, outside the body
    // budget.
    r->failure = outcome.response.Body;
    r->notListening = outcome.notListening;
  } else {
    keep(*r, r->responseBody, outcome.response.Body);
  }
  changed(*r);
  fitBudget();
}

void Store::MarkEdited(std::uint64_t seq, std::vector<std::string> what) {
  if (Row* r = find(seq)) r->edited = std::move(what);
}

const Row* Store::Find(std::uint64_t seq) const {
  if (rows_.empty() || seq < rows_.front().seq || seq > rows_.back().seq) return nullptr;
  // Seqs are consecutive and rows leave only from the front, so the offset is the index: with 5 in
  // front, seq 8 is at 3.
  return &rows_[seq - rows_.front().seq];
}

Row* Store::find(std::uint64_t seq) { return const_cast<Row*>(std::as_const(*this).Find(seq)); }

// A body that alone is over the budget is not kept, and takes no other row's with it.
void Store::keep(Row& r, KeptBody& body, std::string_view text) {
  // The size is recorded even when the text is not kept.
  body.bytes = text.size();
  if (r.bodiesDropped || text.size() > limits_.bodyBudget) {
    r.bodiesDropped = true;
    body.dropped = body.bytes > 0;
    return;
  }
  body.text = std::string(text);
  bodyBytes_ += body.text.size();
}

void Store::changed(Row& r) {
  if (!tracking_ || r.queued) return;
  r.queued = true;
  changed_.push_back(r.seq);
}

void Store::Track(bool on) {
  tracking_ = on;
  if (on) return;
  for (std::uint64_t seq : changed_) {
    // A flag left set would keep the row from being queued again after the next Track(true).
    if (Row* r = find(seq)) r->queued = false;
  }
  changed_.clear();
}

std::vector<const Row*> Store::TakeChanged() {
  std::vector<const Row*> rows;
  for (std::uint64_t seq : changed_) {
    Row* r = find(seq);
    if (r == nullptr) continue;
    r->queued = false;
    rows.push_back(r);
  }
  changed_.clear();
  return rows;
}

void Store::evictOldest() {
  Row& r = rows_.front();
  bodyBytes_ -= r.requestBody.text.size() + r.message.text.size() + r.responseBody.text.size();
  rows_.pop_front();
  // The cursor is an index, and removing the front row shifts the others down by one.
  if (budgetCursor_ > 0) --budgetCursor_;
}

// Drops bodies, oldest row first, until the kept ones fit the budget. A row whose bodies went
// keeps none: an answer still to come is not kept either.
void Store::fitBudget() {
  while (bodyBytes_ > limits_.bodyBudget && budgetCursor_ < rows_.size()) {
    Row& r = rows_[budgetCursor_++];
    r.bodiesDropped = true;
    for (KeptBody* b : {&r.requestBody, &r.message, &r.responseBody}) {
      bodyBytes_ -= b->text.size();
      // The swap releases the memory, where clear() could keep the capacity.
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
    // At second 1017 this counts 1008 to 1017; slots not written since then are ignored.
    if (s.at > second - 10 && s.at <= second) finished += s.finished;
  }
  f.perSecond = static_cast<double>(finished) / 10.0;
  if (!durationsMs_.empty()) {
    std::vector<double> sorted = durationsMs_;
    auto at = [&](double q) {
      // Nearest rank: with 1024 samples, p99 is index 1013 (0.99 × 1023 = 1012.77). nth_element
      // reorders only the copy, which the second call can reuse.
      const auto i =
          static_cast<std::size_t>(std::lround(q * static_cast<double>(sorted.size() - 1)));
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(i),
                       sorted.end());
      return sorted[i];
    };
    f.p50Ms = at(0.50);
    f.p99Ms = at(0.99);
  }
  return f;
}

}  // namespace dramlet::inspect::internal
