/*
 * Plays a recording and turns the outcome into console output and an exit status. The callback
 * given to Play runs as activities end and shares the progress line's state with the code after
 * it. The report comes last, once the summary is out.
 */
#include "cmd/replay_run.h"

#include <chrono>
#include <string>

#include "replay/replay.h"

namespace dramlet::cmd {

int RunReplay(const options::GlobalOptions& o, const ReplayOutput& output) {
  using Clock = std::chrono::steady_clock;
  const auto failed = [&output](const Error& e) {
    output.err("Error: " + e.Text() + "\n");
    return kReplayUnreadable;
  };
  Result<record::Recording> recording = replay::Open(o);
  if (!recording) return failed(recording.error());

  constexpr auto kProgressEvery = std::chrono::milliseconds(100);
  Clock::time_point lastProgress{};
  bool progressShown = false;
  const replay::Outcome outcome = replay::Play(
      *recording, o, [&](const replay::ActivityResult& r, std::size_t ended, std::size_t total) {
        if (r.verdict != replay::Verdict::kSame) {
          // Returns to the first column and erases the line, so the difference text does not land
          // on the progress count.
          if (progressShown) output.err("\r\x1b[K");
          progressShown = false;
          output.out(replay::DifferenceLine(r) + "\n");
        }
        // The final count is drawn even within 100 ms of the previous update.
        if (output.progress && (Clock::now() - lastProgress >= kProgressEvery || ended == total)) {
          lastProgress = Clock::now();
          progressShown = true;
          output.err("\rreplaying: " + std::to_string(ended) + "/" + std::to_string(total));
        }
      });
  if (progressShown) output.err("\r\x1b[K");
  for (const record::SkippedLine& s : outcome.skipped) {
    output.err(replay::SkippedLineText(s) + "\n");
  }
  output.out(replay::SummaryLine(outcome) + "\n");
  // A failed report gives status 2 even when nothing differs.
  if (Status s = replay::WriteReport(o, outcome); !s) return failed(s.error());
  return outcome.different + outcome.failed == 0 ? kReplayAllSame : kReplaySomeDiffer;
}

}  // namespace dramlet::cmd
