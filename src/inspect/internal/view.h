// The JSON texts the page reads, written by the JSON writer in HTML-safe mode (they may sit
// inside HTML) and without line breaks (each is one event's data line).
//
//   row      {"seq","time","id","verb","port","path","status","durationMs","state","replayOf",
//             "edited"}, "edited" naming what an edited replay changed: ["path","body"], or []
//            and "hint" on a failed row that nothing answered: a word on why
//   detail   {"row","request":{"line","headers",BODY},"redirects","response":{"status",BODY},
//             "failure","comparison"}, BODY being "body","bodyBytes","bodyShownBytes","bodyCut",
//             "bodyDropped"; "comparison" is null but for a finished replay:
//             {"verdict","difference"}, the verdict "same", "different" (with the first
//             difference {"path","recorded","now"}, as replay::Compare finds it), "failed" (the
//             local call failed now) or "unknown" (the original's answer is not at hand: still
//             running, no longer kept, or its body gone)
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
// Bodies are shown up to `displayCut` bytes. `original` is the row a replay repeats, when still
// kept.
std::string DetailJson(const Row& r, std::size_t displayCut, const Row* original = nullptr);
std::string FiguresJson(const Figures& f);
std::string HelloJson(std::string_view simulator, std::string_view startedAt);

}  // namespace dramlet::inspect::internal
