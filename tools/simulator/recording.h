// Playing a recorded session: the recording's request messages as scenario steps, so the
// simulator plays a recording through the same machinery as a scenario.
//
// The requests go out in the order the session received them (by "receivedAt"; the file holds
// them in the order their answers were sent), each message exactly as recorded, as a text
// message; only with a resource port is the value of the message's "port" member replaced by
// it (any spelling the client's reader takes for "port": the case of the letters does not
// count), every other byte kept. A message that is not a JSON object, or has no "port", is
// sent as recorded. The pause before each is the recorded gap since the one before, at most
// kMaxGap: a recording of a session that sat idle for minutes plays in seconds. Then the simulator
// waits for every answer (as "wait_answers" does, up to kDefaultWaitTimeoutMs) and closes with
// 1000.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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

std::vector<Step> RecordingSteps(const record::Recording& recording,
                                 std::optional<int64_t> resourcePort);

// `message` with the value of each top-level "port" member (letters in any case) replaced by
// `port`, every other byte as it was; `message` unchanged when it is not a JSON object.
std::string WithPort(std::string_view message, int64_t port);

}  // namespace dramlet::tools
