/*
 * Checks by table how a replay is set up. The first test turns spans of receivedAt and duration
 * into record entries and asks RecordedConcurrency for the largest number open at one time. The
 * second fills the global options and the set of given flags, and compares the error text of
 * CheckOptions. Neither test needs a server or a file.
 */
#include "replay/replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/record.h"

namespace dramlet::replay {
namespace {

TEST(RecordedConcurrencyTest, CountsTheMostInFlight) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> spans;  // receivedAt, durationMs
    std::size_t want;
  };
  // A span ends just before its last instant: 20 ms from 19.000 is over at 19.020, when the next
  // starts, so the peak is 1. In "nested", the spans from 19.000, 19.030 and 19.035 are open at
  // 19.035 while the one from 19.010 ended at 19.020, which makes 3. No entries still give 1.
  const Case cases[] = {
      {"none", {}, 1},
      {"one", {{"2026-12-18T04:15:19.000Z", 5}}, 1},
      {"overlapping", {{"2026-12-18T04:15:19.000Z", 50}, {"2026-12-18T04:15:19.020Z", 50}}, 2},
      {"one ends as the next starts",
       {{"2026-12-18T04:15:19.000Z", 20}, {"2026-12-18T04:15:19.020Z", 5}},
       1},
      {"across midnight", {{"2026-12-31T23:59:59.990Z", 30}, {"2027-01-01T00:00:00.010Z", 1}}, 2},
      {"nested",
       {{"2026-12-18T04:15:19.000Z", 100},
        {"2026-12-18T04:15:19.010Z", 10},
        {"2026-12-18T04:15:19.030Z", 10},
        {"2026-12-18T04:15:19.035Z", 1}},
       3},
      {"unreadable times count alone", {{"yesterday", 100}, {"yesterday", 100}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<record::Entry> entries;
    for (const auto& [at, ms] : c.spans) entries.push_back({at, ms, "", ""});
    EXPECT_EQ(RecordedConcurrency(entries), c.want);
  }
}

TEST(ReplayOptionsTest, RefusesCombinations) {
  struct Case {
    const char* name;
    std::string replay;
    // The rows set these by position: sequential, concurrency, ignore, report. Being given is
    // separate from the value, so concurrency 0 passes in "replay alone" but is refused once its
    // flag is given.
    GivenFlags given;
    std::int64_t concurrency;
    std::string inspect;
    std::string error;  // empty: accepted
    // The default lets rows leave the field out; just the recording row sets it.
    std::string record = "";
  };
  const Case cases[] = {
      {"plain session", "", {}, 0, "", ""},
      {"replay alone", "r", {}, 0, "", ""},
      {"concurrency 1", "r", {false, true, false, false}, 1, "", ""},
      {"sequential without replay",
       "",
       {true, false, false, false},
       0,
       "",
       "--replay-sequential needs --replay"},
      {"concurrency without replay",
       "",
       {false, true, false, false},
       4,
       "",
       "--replay-concurrency needs --replay"},
      {"ignore without replay",
       "",
       {false, false, true, false},
       0,
       "",
       "--replay-ignore needs --replay"},
      {"report without replay",
       "",
       {false, false, false, true},
       0,
       "",
       "--replay-report needs --replay"},
      {"concurrency 0",
       "r",
       {false, true, false, false},
       0,
       "",
       "--replay-concurrency must be at least 1, not 0"},
      {"negative concurrency",
       "r",
       {false, true, false, false},
       -3,
       "",
       "--replay-concurrency must be at least 1, not -3"},
      {"both ways of concurrency",
       "r",
       {true, true, false, false},
       2,
       "",
       "--replay-sequential and --replay-concurrency cannot be used together"},
      {"with the inspector",
       "r",
       {},
       0,
       "127.0.0.1:0",
       "--replay and --inspect cannot be used together"},
      {"while recording",
       "r",
       {},
       0,
       "",
       "--replay and --record cannot be used together",
       "rec.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::GlobalOptions o;
    o.Replay = c.replay;
    o.ReplayConcurrency = c.concurrency;
    o.Inspect = c.inspect;
    o.Record = c.record;
    const Status s = CheckOptions(o, c.given);
    // The error is read only from a failed status, so acceptance compares as the empty text.
    EXPECT_EQ(s.ok() ? std::string() : s.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace dramlet::replay
