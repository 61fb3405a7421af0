// The JSON texts the page reads, written by the JSON writer in HTML-safe mode (they may sit
// inside HTML) and without line breaks (each is one event's data line).
//
//   row      {"seq","time","id","verb","port","path","status","durationMs","state","replayOf"},
//            and "hint" on a failed row that nothing answered: a word on why
//   detail   {"row","request":{"line","headers",BODY},"redirects","response":{"status",BODY},
//             "failure"}, BODY being "body","bodyBytes","bodyShownBytes","bodyCut","bodyDropped"
//   figures  {"inFlight","answered","failed","perSecond","p50Ms","p99Ms"}
//   hello    {"simulator","startedAt"}
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "inspect/internal/store.h"

namespace dramlet::inspect::internal {

// An array of rows, in the order given.
std::string RowsJson(std::span<const Row* const> rows);
// Bodies are shown up to `displayCut` bytes.
std::string DetailJson(const Row& r, std::size_t displayCut);
std::string FiguresJson(const Figures& f);
std::string HelloJson(std::string_view simulator, std::string_view startedAt);

}  // namespace dramlet::inspect::internal
