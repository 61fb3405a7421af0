// The two records that carry one activity: the request as the simulator asked for it and the
// response that goes back. Plain values with one owner each; no locking, no behaviour beyond
// their log form.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace dramlet::domain {

struct ActivityRequest {
  std::string Id;    // the simulator's identifier, echoed in the response
  json::Body Body;   // object to POST; absent (null) unless the message carried an object
  std::string Path;  // plain (not percent-encoded) path of the local resource
  std::int64_t Port = 0;
  bool Secure = false;  // carried and logged only: the local call is always plain HTTP
  std::string Verb;     // only "POST" is carried out
};

struct ActivityResponse {
  std::string Id;
  std::int64_t StatusCode = 0;
  std::string Body;  // trimmed answer body or failure text; bytes, not checked for UTF-8

  friend bool operator==(const ActivityResponse&, const ActivityResponse&) = default;
};

// The record as a log field value: a compact JSON object keyed by the member names in
// declaration order ({"Id":..,"Body":..,"Path":..,"Port":..,"Secure":..,"Verb":..}), written
// in the JSON writer's plain mode, an absent Body as null. Appends to `out`.
void AppendLogJson(std::string& out, const ActivityRequest& request);
void AppendLogJson(std::string& out, const ActivityResponse& response);

}  // namespace dramlet::domain
