// The opening handshake without I/O (RFC 6455 section 4.1): the upgrade request, an incremental
// parser of the server's answer head, the checks that accept it, and the collection of the
// first bytes of a refusal's body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/version.h"
#include "net/http1_answer.h"
#include "ws/types.h"

namespace dramlet::ws::internal {

inline constexpr std::size_t kMaxAnswerHead = 64 * 1024;
inline constexpr std::size_t kMaxAnswerBody = kMaxRefusalBody;
using dramlet::kUserAgent;

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string NewKey();
// The Sec-WebSocket-Accept value a server derives from `key` (RFC 6455 section 4.2.2).
std::string AcceptFor(std::string_view key);

// The whole request: `target` is the escaped path with its query, `host` the Host value.
std::string UpgradeRequest(std::string_view target, std::string_view host, std::string_view key);

// Fed the bytes that follow the request; stops at the end of the head, so the caller keeps
// whatever follows it (the start of the frame stream, or of a refusal's body). Read by
// net::Http1Answer (lines may also end in a bare LF). The head is limited to kMaxAnswerHead bytes.
// Once failed, stays failed.
class AnswerParser {
 public:
  enum class State { kNeedMore, kDone, kFailed };

  // Returns how many bytes of `bytes` belong to the head.
  std::size_t Feed(std::string_view bytes);

  State state() const { return state_; }
  // When failed: why.
  const std::string& error() const { return error_; }
  // When done:
  int StatusCode() const { return answer_.Status(); }
  // The first value of a header field (names compared without regard to case).
  std::optional<std::string_view> Header(std::string_view name) const {
    return answer_.Field(name);
  }
  // Whether any value of the field, read as a comma-separated list, holds `token` (compared
  // without regard to case).
  bool HasToken(std::string_view name, std::string_view token) const {
    return answer_.HasToken(name, token);
  }

 private:
  friend class BodyCollector;

  State state_ = State::kNeedMore;
  std::string error_;
  net::Http1Answer answer_{kMaxAnswerHead};
  std::string head_;  // the head's bytes, for a refusal's body
};

// Whether a complete answer to a request made with `key` upgrades the connection. A refusal
// (any status but 101) is of kind kRefused; a 101 that breaks the handshake's rules, kProtocol.
Status CheckAnswer(const AnswerParser& answer, std::string_view key);

// The first kMaxAnswerBody bytes of the body of a refused answer, framed by Content-Length,
// chunked transfer coding, or the end of the stream. A malformed body ends the collection with
// what came before the fault.
class BodyCollector {
 public:
  explicit BodyCollector(const AnswerParser& answer);

  void Feed(std::string_view bytes);
  // No more bytes are wanted (the body or the first kMaxAnswerBody bytes are in).
  bool Done() const { return done_; }
  const std::string& Body() const { return answer_.Body(); }

 private:
  net::Http1Answer answer_{kMaxAnswerHead};
  bool done_ = false;
};

}  // namespace dramlet::ws::internal
