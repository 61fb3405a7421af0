// --replay as the command runs it: the recording read and played (replay/replay.h), its texts
// printed as the activities end, and the run's exit status.
#pragma once

#include <functional>
#include <string_view>

#include "options/options.h"

namespace dramlet::cmd {

// The exit statuses of a replay.
inline constexpr int kReplayAllSame = 0;
inline constexpr int kReplaySomeDiffer = 1;  // an activity differs or failed
inline constexpr int kReplayUnreadable = 2;  // the recording cannot be read or is not a
                                             // recording, or the report cannot be written

// Where a replay prints: standard output and error, and whether error is a terminal.
struct ReplayOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  bool progress = false;  // a progress line on `err`
};

// Reads and plays the recording of `o`: each difference line on `out` as its activity ends (a
// progress line on `err` meanwhile, when asked), then the skipped lines on `err`, the summary
// on `out`, and the report when asked. A recording that cannot be read or a report that cannot
// be written prints "Error: " and the error's text on `err`. Returns kReplayAllSame,
// kReplaySomeDiffer or kReplayUnreadable.
int RunReplay(const options::GlobalOptions& o, const ReplayOutput& output);

}  // namespace dramlet::cmd
