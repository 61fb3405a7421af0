// The replay (--replay): plays a session recording against the local resource, with no
// simulator, and compares each new answer with the recorded one. It returns what it found and
// the texts that tell it; the command layer prints them and chooses the exit status.
//
// Each recorded request message is decoded as a session decodes it and carried out by
// service::ActivityService (the --port and --timeout rules, redirects, gzip, the 400 for a verb
// other than POST), on one event loop, in the order the requests were received. An activity is
// "same" or "different" by Compare (compare.h); it is "failed" when the local call itself failed
// now (the client's own 500: no answer was had), whatever was recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options/options.h"
#include "record/record.h"
#include "replay/compare.h"

namespace dramlet::replay {

enum class Verdict { kSame, kDifferent, kFailed };

struct ActivityResult {
  std::size_t line = 0;  // the activity's line in the recording (1-based)
  std::string id;
  Verdict verdict = Verdict::kSame;
  std::int64_t recordedStatus = 0;
  std::int64_t nowStatus = 0;
  std::optional<Difference> difference;  // set when different
  std::string failure;                   // the local call's failure text, when failed
  std::chrono::nanoseconds duration{0};  // the new exchange's
};

struct Outcome {
  std::vector<ActivityResult> results;  // in the recording's order
  std::vector<record::SkippedLine> skipped;
  std::size_t concurrency = 1;  // as played
  std::chrono::nanoseconds elapsed{0};
  std::size_t same = 0;
  std::size_t different = 0;
  std::size_t failed = 0;
};

// The most activities in flight at once in the recording: each one from its receivedAt for
// its durationMs (an activity ending when another starts does not overlap it); at least 1.
// Entries whose receivedAt does not read as a time count alone.
std::size_t RecordedConcurrency(const std::vector<record::Entry>& entries);

// Plays `recording` with the concurrency of `o` (sequential, --replay-concurrency, else the
// recording's own) and the left-out pointers of `o`, telling `onResult` of each activity as it
// ends. Lines whose request or answer message cannot be decoded are skipped with a reason.
// The options must have passed CheckOptions.
Outcome Play(const record::Recording& recording, const options::GlobalOptions& o,
             const std::function<void(const ActivityResult&, std::size_t ended, std::size_t total)>&
                 onResult = {});

// Reads the recording that --replay names and, with --replay-report, creates the report file
// empty, so that a report that cannot be written is found before anything is played. Fails
// with the reading's error ("open PATH: ...", "not a dramlet session recording", ...) or
// "cannot write the replay report PATH".
Result<record::Recording> Open(const options::GlobalOptions& o);

// Writes the report of `outcome` to --replay-report; nothing without it. Fails with "cannot
// write the replay report PATH".
Status WriteReport(const options::GlobalOptions& o, const Outcome& outcome);

// The refusal of flag values and combinations a replay cannot run with, or Ok. Takes which
// of the replay flags the command line gave.
struct GivenFlags {
  bool sequential = false;
  bool concurrency = false;
  bool ignore = false;
  bool report = false;
};
Status CheckOptions(const options::GlobalOptions& o, const GivenFlags& given);

// The texts, one line each without its line feed.
std::string DifferenceLine(const ActivityResult& r);
std::string SkippedLineText(const record::SkippedLine& s);
std::string SummaryLine(const Outcome& outcome);
// The JSON report of every activity.
std::string Report(const Outcome& outcome, std::string_view recordingPath);

}  // namespace dramlet::replay
