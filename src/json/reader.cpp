#include "json/json.h"

namespace dramlet::json {

Status ReadRecord(std::string_view, std::string_view, std::span<const Member>) {
  return Error("json: reader not available yet");
}
Status Validate(std::string_view) { return Error("json: reader not available yet"); }
Result<Value> ReadValue(std::string_view) { return Error("json: reader not available yet"); }

}  // namespace dramlet::json
