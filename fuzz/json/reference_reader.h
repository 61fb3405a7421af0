// The earlier reader (a syntax checker and a separate decoder), under its own namespace, as the
// reference that json_differential_fuzzer compares the reader with. Same contracts as the
// functions of the same names in json/json.h.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace dramlet::json::reference {

Status ReadRecord(std::string_view text, std::string_view record, std::span<const Member> members);
Status Validate(std::string_view text);
Result<Value> ReadValue(std::string_view text);

}  // namespace dramlet::json::reference
