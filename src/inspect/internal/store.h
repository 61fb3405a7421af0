// What the inspector keeps of the activities: the rows, each with its detail, and the figures
// at the top (view.h writes them for the page). Bounded: at most `maxActivities` rows, and the
// bodies kept (request bodies, request messages and answer bodies, each whole, for replays and
// downloads; the page is shown up to `displayCut` of each) within `bodyBudget` bytes, the
// oldest rows' bodies dropped first. Not thread-safe: everything runs on the session's loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "domain/activity.h"
#include "http/http.h"
#include "service/activity_service.h"

namespace dramlet::inspect::internal {

struct Limits {
  std::size_t bodyBudget = 32u << 20;
  std::size_t displayCut = 64u << 10;
  std::size_t maxActivities = 10000;
};

enum class State { kRunning, kAnswered, kFailed };

// A body as kept: its text, its size, and whether the budget has since taken it.
struct KeptBody {
  std::string text;
  std::size_t bytes = 0;
  bool dropped = false;
};

struct Row {
  std::uint64_t seq = 0;
  std::chrono::system_clock::time_point time;
  domain::ActivityRequest request;  // without its body: that is `requestBody`, as posted
  KeptBody requestBody;
  KeptBody message;  // the request message as the session received it; none for a replay
  std::optional<std::uint64_t> replayOf;
  std::vector<std::string> edited;  // what an edited replay changed: "path", "body"
  State state = State::kRunning;
  std::int64_t status = 0;
  std::chrono::nanoseconds duration{0};
  KeptBody responseBody;      // answered: the answer as sent back
  std::string failure;        // failed: the reason
  bool notListening = false;  // failed: nothing listens on the local port
  std::shared_ptr<http::ExchangeTrace> trace;
  bool bodiesDropped = false;  // the budget has taken this row's bodies
  bool queued = false;         // waiting in the list of changed rows
};

// The figures at the top of the page.
struct Figures {
  std::int64_t inFlight = 0;
  std::int64_t answered = 0;
  std::int64_t failed = 0;
  double perSecond = 0;  // finished over the last 10 s
  std::optional<double> p50Ms;
  std::optional<double> p99Ms;
};

class Store {
 public:
  explicit Store(Limits limits) : limits_(limits) {}

  // A new row. Returns its seq (from 1 on), the key a replay of it names.
  std::uint64_t Add(service::ActivityReport report, std::chrono::system_clock::time_point now);
  void Finish(std::uint64_t seq, const service::ActivityOutcome& outcome,
              std::chrono::steady_clock::time_point now);
  // Notes what an edited replay changed, right after its Add.
  void MarkEdited(std::uint64_t seq, std::vector<std::string> what);

  // Null once the row has left (or never was).
  const Row* Find(std::uint64_t seq) const;
  // The rows kept, oldest first.
  const std::deque<Row>& Rows() const { return rows_; }

  // The rows changed since the last call and still kept, oldest change first, each once.
  // Rows change only while `Track(true)`. The pointers hold until the next Add or Finish.
  std::vector<const Row*> TakeChanged();
  void Track(bool on);

  Figures FiguresAt(std::chrono::steady_clock::time_point now) const;
  std::size_t BodyBytes() const { return bodyBytes_; }
  std::size_t DisplayCut() const { return limits_.displayCut; }
  std::size_t BodyBudget() const { return limits_.bodyBudget; }

 private:
  Row* find(std::uint64_t seq);
  void keep(Row& r, KeptBody& body, std::string_view text);
  void changed(Row& r);
  void evictOldest();
  void fitBudget();

  Limits limits_;
  std::deque<Row> rows_;
  std::uint64_t nextSeq_ = 1;
  std::size_t bodyBytes_ = 0;
  std::size_t budgetCursor_ = 0;  // rows before it have no body left to drop
  bool tracking_ = false;
  std::vector<std::uint64_t> changed_;

  // Figures of the simulator's activities (replays are left out).
  std::unordered_set<std::uint64_t> runningReplays_;
  std::int64_t inFlight_ = 0;
  std::int64_t answered_ = 0;
  std::int64_t failed_ = 0;
  struct Second {
    std::int64_t at = -1;  // whole seconds of the steady clock
    std::int64_t finished = 0;
  };
  Second seconds_[10];
  std::vector<double> durationsMs_;  // the last kDurations exchange times, a ring
  std::size_t durationsNext_ = 0;
};

// The first `cut` bytes of `text`, shortened so as not to end inside a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, std::size_t cut);

}  // namespace dramlet::inspect::internal
