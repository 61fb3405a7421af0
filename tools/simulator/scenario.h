// A simulator scenario: what the local simulator does, step by step, once a client has
// connected. One JSON object per line; blank lines and lines starting with # are skipped.
//
//   {"request":{"id":"a1","verb":"POST","port":8080,"path":"/x","body":{}}}  send as a text message
//   {"request":{...},"binary":true}         the same as a binary message
//   {"raw":"not json"}                      send the text exactly as given
//   {"sleep_ms":200}                        pause
//   {"wait_answers":3,"timeout_ms":30000}   wait until 3 answers in all have arrived
//   {"ping":"p"}                            send a ping with that payload
//   {"close":1000,"reason":"bye"}           send a close frame, then wait for the client's answer
//   {"drop":true}                           end the connection without a close frame
//
// In a request, the port "$RESOURCE" stands for the sample resource's port (--resource-port).
// A request is sent as its JSON re-serialised compactly (key order kept); use "raw" when the
// exact bytes matter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dramlet::tools {

struct Step {
  enum class Kind { kSend, kSleep, kWaitAnswers, kPing, kClose, kDrop };
  Kind kind = Kind::kSend;
  std::string text;       // kSend: the message; kPing: the payload; kClose: the reason
  bool binary = false;    // kSend
  int64_t number = 0;     // kSleep: milliseconds; kWaitAnswers: answers; kClose: the code
  int64_t timeoutMs = 0;  // kWaitAnswers
  int line = 0;           // where the step was written, for messages
};

inline constexpr int64_t kDefaultWaitTimeoutMs = 30000;

// Parses a whole scenario. Errors name the line: "line 3: unknown step: {...}".
Result<std::vector<Step>> ParseScenario(std::string_view text, std::optional<int64_t> resourcePort);

}  // namespace dramlet::tools
