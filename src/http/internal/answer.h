// Reads one HTTP/1.1 answer (RFC 9112) from whatever bytes have arrived, on net::Http1Answer:
// the status line and fields, then a body framed by Content-Length, by chunked transfer coding,
// or by the end of the stream. Interim 1xx heads are skipped. No I/O, no size limit on the body.
// Once failed, it stays failed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/internal/wire.h"
#include "net/http1_answer.h"

namespace dramlet::http::internal {

class AnswerReader {
 public:
  enum class State { kNeedMore, kDone, kFailed };

  // The largest head accepted, status line and fields together.
  static constexpr std::size_t kMaxHead = 1 << 20;

  AnswerReader();

  // Takes all of `bytes`; what the parser cannot use yet (a head not yet whole) is kept.
  State Feed(std::string_view bytes);
  // The peer ended the stream.
  State FeedEnd();

  State state() const { return state_; }
  // The final answer's head has been read: a failure now belongs to the body.
  bool HeadDone() const { return headDone_; }
  // Why it failed: "malformed HTTP response", "unexpected end of body", ...
  const std::string& Failure() const { return failure_; }
  // The answer, once done: status, body, and the fields the exchange's rules read.
  WireAnswer Take();

 private:
  State settle();
  State fail(std::string why);

  // Made when the first bytes come, so that an exchange waiting for its answer holds none; made
  // again for the final answer after an interim one.
  std::optional<net::Http1Answer> answer_;
  bool headDone_ = false;
  bool anyByte_ = false;
  State state_ = State::kNeedMore;
  std::string failure_;
};

}  // namespace dramlet::http::internal
