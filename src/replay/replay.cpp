/*
 * Plays recorded activities through the activity service and turns what it finds into text lines
 * and a JSON report. Open reads the recording and tests the report path; Play decodes the entries
 * into jobs, orders them by arrival and keeps a bounded number in flight on an event loop run by
 * the calling thread, each completion starting the next job; WriteReport stores the finished
 * outcome. The job queue, the counters and the results are locals of Play that the loop's
 * callbacks share by reference.
 */
#include "replay/replay.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <utility>

#include "base/text.h"
#include "json/json.h"
#include "service/activity_service.h"
#include "web/messages.h"

namespace dramlet::replay {
namespace {

using Clock = std::chrono::steady_clock;

// One activity ready to play.
struct Job {
  std::size_t line = 0;
  std::chrono::system_clock::time_point receivedAt;
  domain::ActivityRequest request;
  Answer recorded;
};

// The answer message {"id","statusCode","body"} as written to the simulator.
Result<Answer> decodeAnswer(std::string_view message) {
  // Read but dropped, since Answer has no place for it; a result takes its id from the request.
  std::string id;
  Answer a;
  const json::Member members[] = {{"id", &id}, {"statusCode", &a.status}, {"body", &a.body}};
  if (Status s = json::ReadRecord(message, "answer", members); !s) {
    return Error::Wrap("answer: ", std::move(s).error());
  }
  return a;
}

std::string formatSeconds(std::chrono::nanoseconds d) {
  char buf[32];
  // The largest nanosecond count is about 9.2e9 seconds, so 32 bytes are enough. 1234567890 ns
  // gives "1.235s".
  std::snprintf(buf, sizeof buf, "%.3fs", std::chrono::duration<double>(d).count());
  return buf;
}

const char* verdictName(Verdict v) {
  switch (v) {
    case Verdict::kSame:
      return "same";
    case Verdict::kDifferent:
      return "different";
    case Verdict::kFailed:
      return "failed";
  }
  return "";
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

Status writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Flushing here brings a late error, such as a full disk, into the stream state while it can
  // still be checked; the destructor would swallow it. Empty data still creates or truncates the
  // file, which Open relies on.
  if (out) out.flush();
  if (!out) return Error("cannot write the replay report " + path);
  return Ok();
}

}  // namespace

std::size_t RecordedConcurrency(const std::vector<record::Entry>& entries) {
  // +1 at each start, -1 at each end; at one instant ends go first.
  std::vector<std::pair<double, int>> events;
  for (const record::Entry& e : entries) {
    const auto start = record::ParseTime(e.receivedAt);
    if (!start) continue;
    const double at = std::chrono::duration<double, std::milli>(start->time_since_epoch()).count();
    events.emplace_back(at, 1);
    // A negative duration counts as zero, or the end would come before the start.
    events.emplace_back(at + std::max(e.durationMs, 0.0), -1);
  }
  // Pairs sort by time, then step, so -1 precedes +1 at one instant. Activities over 0-10, 10-15
  // and 12-13 ms give the running counts 1, 0, 1, 2, 1, 0, and the result is 2.
  std::sort(events.begin(), events.end());
  std::size_t most = 1;
  std::ptrdiff_t now = 0;
  for (const auto& [at, step] : events) {
    now += step;
    // now can dip to -1, because the end of a zero-length activity sorts before its own start.
    // Without the clamp, the cast to an unsigned type would turn that into a huge maximum.
    most = std::max(most, static_cast<std::size_t>(std::max<std::ptrdiff_t>(now, 0)));
  }
  return most;
}

Status CheckOptions(const options::GlobalOptions& o, const GivenFlags& given) {
  if (o.Replay.empty()) {
    const std::pair<bool, const char*> flags[] = {{given.sequential, "--replay-sequential"},
                                                  {given.concurrency, "--replay-concurrency"},
                                                  {given.ignore, "--replay-ignore"},
                                                  {given.report, "--replay-report"}};
    for (const auto& [set, name] : flags) {
      if (set) return Error(std::string(name) + " needs --replay");
    }
    return Ok();
  }
  if (given.sequential && given.concurrency) {
    return Error("--replay-sequential and --replay-concurrency cannot be used together");
  }
  // Tested only when the flag was given: otherwise a value of 0 or below tells Play to use the
  // recording's own concurrency.
  if (given.concurrency && o.ReplayConcurrency < 1) {
    return Error("--replay-concurrency must be at least 1, not " +
                 std::to_string(o.ReplayConcurrency));
  }
  if (!o.Inspect.empty()) return Error("--replay and --inspect cannot be used together");
  if (!o.Record.empty()) return Error("--replay and --record cannot be used together");
  return Ok();
}

Outcome Play(const record::Recording& recording, const options::GlobalOptions& o,
             const std::function<void(const ActivityResult&, std::size_t, std::size_t)>& onResult) {
  Outcome outcome;
  // Begins with the lines the reader skipped; entries that fail to decode are added below, and the
  // sort by line number merges the two.
  outcome.skipped = recording.skipped;
  std::deque<Job> jobs;
  for (std::size_t i = 0; i < recording.entries.size(); ++i) {
    const record::Entry& e = recording.entries[i];
    auto request = web::decodeActivityRequest(e.request);
    if (!request) {
      outcome.skipped.push_back({e.line, "request: " + request.error().Text()});
      continue;
    }
    auto answer = decodeAnswer(e.answer);
    if (!answer) {
      outcome.skipped.push_back({e.line, answer.error().Text()});
      continue;
    }
    // An unreadable time sorts first, keeping its place among its like.
    const auto at = record::ParseTime(e.receivedAt);
    jobs.push_back({e.line, at ? *at : std::chrono::system_clock::time_point{},
                    std::move(request).value(), std::move(answer).value()});
  }
  std::sort(outcome.skipped.begin(), outcome.skipped.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  // The order the requests came in (the recording keeps the order the answers left in).
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job& a, const Job& b) { return a.receivedAt < b.receivedAt; });

  if (o.ReplaySequential) {
    outcome.concurrency = 1;
  } else if (o.ReplayConcurrency > 0) {
    outcome.concurrency = static_cast<std::size_t>(o.ReplayConcurrency);
  } else {
    // Counts the entries skipped above as well, since they were part of the recorded load.
    outcome.concurrency = RecordedConcurrency(recording.entries);
  }

  std::vector<Pointer> ignored;
  for (const std::string& p : o.ReplayIgnore) {
    if (auto parsed = ParsePointer(p)) ignored.push_back(std::move(parsed).value());
  }

  const std::size_t total = jobs.size();
  const Clock::time_point started = Clock::now();
  // With no jobs, no completion would come to stop the loop.
  if (total > 0) {
    // Declared before the service and so destroyed after it, because the service's engine runs on
    // this loop.
    boost::asio::io_context loop(1);
    service::ActivityService service(&o, &loop);
    std::size_t ended = 0;
    // Starts one job per call. The calls posted after this definition fill the slots; from then on
    // each completion posts at most one replacement, so no more than outcome.concurrency jobs are
    // in flight.
    std::function<void()> startNext = [&] {
      // Two completions in one turn may each post a start for the one job left.
      if (jobs.empty()) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      const Clock::time_point begun = Clock::now();
      // Shared with the completion callback, which may run long after this call has returned.
      auto result = std::make_shared<ActivityResult>();
      result->line = job.line;
      // Copied now, because the request is moved away in the call below.
      result->id = job.request.Id;
      result->recordedStatus = job.recorded.status;
      service.Replay(
          std::move(job.request), 0,
          [&, result, begun, recorded = std::move(job.recorded)](
              std::uint64_t, const service::ActivityOutcome& now) {
            result->duration = Clock::now() - begun;
            result->nowStatus = now.response.StatusCode;
            // Tested before comparing, or the client's own 500 could pass as an answer from the
            // resource. A refused verb does not count as failed, so its 400 is compared with the
            // recorded answer.
            if (now.failed) {
              result->verdict = Verdict::kFailed;
              result->failure = now.response.Body;
              ++outcome.failed;
            } else if ((result->difference = Compare(
                            recorded, {now.response.StatusCode, now.response.Body}, ignored))) {
              result->verdict = Verdict::kDifferent;
              ++outcome.different;
            } else {
              ++outcome.same;
            }
            ++ended;
            // Called before the result is moved into outcome.results. ended already includes this
            // one, so the last call has ended equal to total.
            if (onResult) onResult(*result, ended, total);
            outcome.results.push_back(std::move(*result));
            if (!jobs.empty()) {
              // Posted: a verb refused at once would otherwise recurse here.
              boost::asio::post(loop, startNext);
            } else if (ended == total) {
              // The queue can be empty while other jobs are still in flight, so only the last
              // answer stops the loop. stop makes run return even if handlers are still queued.
              loop.stop();
            }
          });
    };
    // With 3 jobs and a concurrency of 8, three starts are posted.
    const std::size_t first = std::min(outcome.concurrency, total);
    for (std::size_t i = 0; i < first; ++i) boost::asio::post(loop, startNext);
    loop.run();
  }
  outcome.elapsed = Clock::now() - started;
  // Results arrive in completion order, which varies with timing.
  std::sort(outcome.results.begin(), outcome.results.end(),
            [](const auto& a, const auto& b) { return a.line < b.line; });
  return outcome;
}

std::string DifferenceLine(const ActivityResult& r) {
  std::string head = std::string(verdictName(r.verdict)) + ": id " + text::Quote(r.id);
  if (r.verdict == Verdict::kFailed) return head + ": " + r.failure;
  if (!r.difference) return head;
  const Difference& d = *r.difference;
  // The path is empty for a difference in a text body or at the JSON root. A status change reads
  // ", status: recorded 200, now 404" after the id.
  const std::string where = d.path.empty() ? "body" : d.path;
  return head + ", " + where + ": recorded " + d.recorded + ", now " + d.now;
}

std::string SkippedLineText(const record::SkippedLine& s) {
  return "line " + std::to_string(s.number) + " skipped: " + s.reason;
}

std::string SummaryLine(const Outcome& outcome) {
  // For example "replayed 3 activities in 0.412s: 2 same, 1 different, 0 failed", with ", 1 line
  // skipped" added when there is one.
  std::string line = "replayed " + plural(outcome.results.size(), "activity", "activities") +
                     " in " + formatSeconds(outcome.elapsed) + ": " + std::to_string(outcome.same) +
                     " same, " + std::to_string(outcome.different) + " different, " +
                     std::to_string(outcome.failed) + " failed";
  if (!outcome.skipped.empty()) {
    line += ", " + plural(outcome.skipped.size(), "line", "lines") + " skipped";
  }
  return line;
}

std::string Report(const Outcome& outcome, std::string_view recordingPath) {
  std::string out;
  json::Writer w(out, json::Mode::kPlain);
  w.BeginObject();
  w.Key("recording");
  w.String(recordingPath);
  w.Key("concurrency");
  w.Int(static_cast<std::int64_t>(outcome.concurrency));
  w.Key("elapsedMs");
  (void)w.Number(std::chrono::duration<double, std::milli>(outcome.elapsed).count());
  w.Key("same");
  w.Int(static_cast<std::int64_t>(outcome.same));
  w.Key("different");
  w.Int(static_cast<std::int64_t>(outcome.different));
  w.Key("failed");
  w.Int(static_cast<std::int64_t>(outcome.failed));
  w.Key("skipped");
  w.BeginArray();
  for (const record::SkippedLine& s : outcome.skipped) {
    w.BeginObject();
    w.Key("line");
    w.Int(static_cast<std::int64_t>(s.number));
    w.Key("reason");
    w.String(s.reason);
    w.EndObject();
  }
  w.EndArray();
  w.Key("activities");
  w.BeginArray();
  for (const ActivityResult& r : outcome.results) {
    w.BeginObject();
    w.Key("line");
    w.Int(static_cast<std::int64_t>(r.line));
    w.Key("id");
    w.String(r.id);
    w.Key("verdict");
    w.String(verdictName(r.verdict));
    w.Key("recordedStatus");
    w.Int(r.recordedStatus);
    w.Key("nowStatus");
    w.Int(r.nowStatus);
    w.Key("difference");
    if (r.difference) {
      w.BeginObject();
      w.Key("path");
      w.String(r.difference->path);
      w.Key("recorded");
      w.String(r.difference->recorded);
      w.Key("now");
      w.String(r.difference->now);
      w.EndObject();
    } else {
      // Written as null rather than left out, so each activity has the same keys.
      w.Null();
    }
    w.Key("failure");
    w.String(r.failure);
    w.Key("durationMs");
    // Rounded to whole microseconds before the division: 1234567 ns becomes 1235 and is written as
    // 1.235.
    const auto micros = std::chrono::round<std::chrono::microseconds>(r.duration).count();
    (void)w.Number(static_cast<double>(micros) / 1000.0);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  out += '\n';
  return out;
}

Result<record::Recording> Open(const options::GlobalOptions& o) {
  // Read first, so a recording that cannot be read leaves an existing report untouched.
  Result<record::Recording> recording = record::ReadRecording(o.Replay);
  if (!recording) return recording;
  // Fails before playing rather than after: a report that cannot be written is found at once.
  if (!o.ReplayReport.empty()) {
    if (Status s = writeFile(o.ReplayReport, ""); !s) return std::move(s).error();
  }
  return recording;
}

Status WriteReport(const options::GlobalOptions& o, const Outcome& outcome) {
  if (o.ReplayReport.empty()) return Ok();
  return writeFile(o.ReplayReport, Report(outcome, o.Replay));
}

}  // namespace dramlet::replay
