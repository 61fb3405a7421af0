// The one layout of times as text, RFC 3339 with milliseconds: the log's time stamps (local
// time and its zone) and the recordings' times (UTC).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dramlet {

// The most bytes PutTimeText writes.
inline constexpr std::size_t kTimeTextMax = 40;

// Writes "2024-03-05T14:07:09.042+0100" at `out` and returns the end: `local` is the time in
// its zone (milliseconds truncated), `offsetSeconds` the zone's offset from UTC, written as "Z"
// when it is 0 and as a sign and four digits, hours then minutes, otherwise. A year outside
// 0000 to 9999 is written with the digits it takes, after a minus sign when negative.
char* PutTimeText(char* out, std::chrono::sys_time<std::chrono::milliseconds> local,
                  std::int32_t offsetSeconds);

}  // namespace dramlet
