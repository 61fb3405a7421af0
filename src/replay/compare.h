// The comparison of a recorded answer with the answer a replay got now. Pure functions, safe
// from any thread.
//
// The status is compared first. Bodies that both read as JSON are compared as values: key order
// and white space do not count, strings by their decoded text, numbers as the doubles the reader
// makes of them (so 1, 1.0 and 1e0 are the same, and two integers beyond 2^53 that round to the
// same double are the same). Any other pair of bodies is compared byte for byte as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dramlet::replay {

// A JSON Pointer (RFC 6901) as its unescaped reference tokens; no token is the whole body.
using Pointer = std::vector<std::string>;

// Reads "" or "/a/b~1c/0" into tokens. Refused: a pointer that does not start with "/", or a
// "~" not followed by "0" or "1" (texts in ParsePointer's definition).
Result<Pointer> ParsePointer(std::string_view text);

// The pointer's text, tokens escaped ("~" as "~0", "/" as "~1").
std::string FormatPointer(const Pointer& pointer);

struct Answer {
  std::int64_t status = 0;
  std::string body;
};

// The first difference found.
struct Difference {
  // "status", or the JSON Pointer of the first differing value in the body ("" for the whole
  // body, and for a text body).
  std::string path;
  std::string recorded;  // both shortened for display; "(absent)" for a missing member
  std::string now;
};

// Values longer than this many characters are shortened, with "…" where text was cut.
inline constexpr std::size_t kShownLength = 60;

// The first difference between `recorded` and `now`, leaving out every value at or below one of
// `ignored` (a JSON body's members and elements; the pointer "" leaves the whole body out), or
// nothing when they are the same. Members are visited in key order (bytes), elements by index.
std::optional<Difference> Compare(const Answer& recorded, const Answer& now,
                                  const std::vector<Pointer>& ignored = {});

}  // namespace dramlet::replay
