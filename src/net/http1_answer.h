// One HTTP/1.1 answer (RFC 9112) read on Beast's parser from whatever bytes have arrived: the
// head (status line and fields), then, when the caller wants it, the body framed by
// Content-Length, by chunked transfer coding or by the end of the stream. Every answer head the
// client reads goes through it: the WebSocket upgrade answer, the proxy's answer to CONNECT and
// the local HTTP answers. No I/O.
//
// Beyond what Beast takes, a head may end its lines in a bare LF (RFC 9112 section 2.2), leave
// out the blank before an empty reason phrase, and fold field values (obs-fold, section 5.2;
// the parts are joined by one space). Once failed, it stays failed.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dramlet::net {

class Http1Answer {
 public:
  enum class State {
    kHead,    // the head is still coming
    kBody,    // the head is read; the body is still coming
    kDone,    // the whole answer is read (at once after the head when it has no body)
    kFailed,  // see fault()
  };
  enum class Fault {
    kNone,
    kHeadTooLarge,  // no end of head within the limit
    kVersion,       // the status line's HTTP version
    kStatus,        // the status line's status code
    kStatusLine,    // the rest of the status line
    kField,         // a header field, or fields that disagree on the framing; FaultLine()
                    // names the line
    kHeadCutShort,  // the stream ended in the head
    kBody,          // a malformed body (a chunk's framing)
    kBodyCutShort,  // the stream ended before the body's announced end
  };

  // `maxHead`: the most bytes the head may take, its last empty line included.
  explicit Http1Answer(std::size_t maxHead);
  ~Http1Answer();
  Http1Answer(Http1Answer&&) noexcept;
  Http1Answer& operator=(Http1Answer&&) noexcept;

  // While the head is read: returns how many of `bytes` belong to it and takes no byte past its
  // end, so the caller keeps what follows (a frame stream, a tunnel's bytes, the body). Bytes
  // before the end are kept until the head is whole. The status line is judged as soon as its
  // line has ended; the fields when the head has. A failure takes the bytes up to the end of
  // the line or head it judged (a head too large: one byte past the limit). Returns 0 in any
  // other state.
  std::size_t FeedHead(std::string_view bytes);
  // Once the head is read: takes all of `bytes` as the body's (what the parser cannot use yet
  // is kept). Nothing in any other state.
  void FeedBody(std::string_view bytes);
  // The peer ended the stream: a body without length ends here; any other state but kDone
  // fails.
  void FeedEnd();

  State state() const { return state_; }
  Fault fault() const { return fault_; }
  // For a fault of the status line, the status line; for kField, the field line (folds
  // joined); without its line end.
  const std::string& FaultLine() const { return faultLine_; }

  // Once the head is read (0 and empty before):
  int Status() const;
  // The reason phrase as received (possibly empty).
  const std::string& Reason() const { return reason_; }
  // The first value of the field `name` (compared without regard to case).
  std::optional<std::string_view> Field(std::string_view name) const;
  // Whether any value of the field, read as a comma-separated list, holds `token` (compared
  // without regard to case).
  bool HasToken(std::string_view name, std::string_view token) const;
  // Each field in the order received, names in their case on the wire.
  void ForEachField(const std::function<void(std::string_view, std::string_view)>& visit) const;

  // Keeps at most `bytes` of the body (the rest is read and dropped); set before the body.
  void KeepBodyBytes(std::size_t bytes) { keepBody_ = bytes; }
  // The body kept so far.
  const std::string& Body() const;
  std::string TakeBody();

 private:
  struct Parser;

  std::size_t fail(Fault fault, std::size_t took);
  bool checkStatusLine(std::string_view line);
  std::size_t readHead(std::string_view raw, std::size_t before);
  bool put(std::string_view bytes, std::size_t& used);

  std::size_t maxHead_;
  std::size_t keepBody_ = std::numeric_limits<std::size_t>::max();
  State state_ = State::kHead;
  Fault fault_ = Fault::kNone;
  // Head bytes until the head is whole; then what a step in the body left.
  std::string held_;
  std::size_t lineStart_ = 0;  // where the line being received starts in held_
  bool rewrite_ = false;       // the head needs rewriting into the form Beast reads
  // The last step in the body took none of the held bytes: the parser is waiting for more.
  bool stalled_ = false;
  std::unique_ptr<Parser> parser_;  // made once the head is whole
  std::string reason_;
  std::string faultLine_;
};

}  // namespace dramlet::net
