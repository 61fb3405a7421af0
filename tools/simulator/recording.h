// Playing a recorded session: the recording's request messages as scenario steps, so the
// simulator plays a recording through the same machinery as a scenario.
//
// The requests go out in the order the session received them (by "receivedAt"; the file holds
// them in the order their answers were sent), each message exactly as recorded, as a text
// message. The pause before each is the recorded gap since the one before, at most kMaxGap:
// a recording of a session that sat idle for minutes plays in seconds. Then the simulator waits
// for every answer (as "wait_answers" does, up to kDefaultWaitTimeoutMs) and closes with 1000.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "record/record.h"
#include "simulator/scenario.h"

namespace dramlet::tools {

inline constexpr std::chrono::milliseconds kMaxGap{1000};
inline constexpr std::string_view kPlayedReason = "recording played";

// Whether `text` starts with a recording's header line rather than a scenario: its first line
// is a JSON object with the key "recording".
bool IsRecording(std::string_view text);

std::vector<Step> RecordingSteps(const record::Recording& recording);

}  // namespace dramlet::tools
