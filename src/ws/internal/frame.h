// RFC 6455 framing without I/O: the frames a client writes (always masked) and an incremental
// parser of the frames a server sends, with the validation a client owes its peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ws/types.h"

namespace dramlet::ws::internal {

inline constexpr std::size_t kMaxControlPayload = 125;

// Close codes (RFC 6455 section 7.4.1); kCloseAbnormal is in ws/types.h.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseMessageTooBig = 1009;

// Whether a peer may send `code` in a close frame: 1000-1003, 1007-1013 and 3000-4999.
bool IsValidReceivedCloseCode(int code);

// The close payload: the code big-endian, then the reason; empty for 1005, which is never
// sent on the wire (RFC 6455 section 7.4.1).
std::string ClosePayload(int code, std::string_view reason);

// The most bytes a frame adds to its payload: the longest length form and the mask key.
inline constexpr std::size_t kMaxFrameHeader = 14;

// Appends one masked frame (RFC 6455 section 5.2) to `out`: FIN as given, no RSV bits, the
// shortest length form, `mask` applied to the payload. `out` keeps its capacity between frames,
// so a buffer reused for every write stops allocating once it has grown to the largest write.
void AppendFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                 const std::uint8_t (&mask)[4]);

// Parses server-to-client bytes fed in pieces of any size. Next() reports one event at a time:
//   kNeedMore    Feed more bytes.
//   kDataHeader  A text, binary or continuation frame begins: opcode, fin, length are set.
//   kPayload     The next piece of that frame's payload (payload is a view valid until the
//                next Feed or Prepare).
//   kFrameEnd    That frame's payload is complete (fin repeats the header's FIN).
//   kControl     A whole ping, pong or close frame: opcode and payload; a close payload has
//                been checked (code and UTF-8 reason).
//   kFault       Protocol faults: `faults` lists them joined by ", " ("RSV1 set, bad MASK").
//   kTooLong     A 64-bit length with its top bit set.
// After kFault or kTooLong every later call reports the same event again.
class FrameParser {
 public:
  enum class Event { kNeedMore, kDataHeader, kPayload, kFrameEnd, kControl, kFault, kTooLong };

  void Feed(std::string_view bytes);
  // Room for at least `n` more bytes after those buffered, for a read straight into the parser's
  // buffer (which is kept and reused); Commit then adds the first `n` bytes of it. The room is
  // valid until the next Feed or Prepare.
  std::span<char> Prepare(std::size_t n);
  void Commit(std::size_t n);
  Event Next();

  Opcode opcode() const { return opcode_; }
  bool fin() const { return fin_; }
  std::uint64_t length() const { return length_; }
  std::string_view payload() const { return payload_; }
  const std::string& faults() const { return faults_; }

  // Bytes fed and not yet parsed.
  std::size_t Buffered() const { return end_ - pos_; }

 private:
  enum class State { kHeader, kPayload, kFailed };

  Event fail(Event e, std::string faults = {});
  Event parseHeader();

  std::string_view unparsed() const { return {buf_.data() + pos_, end_ - pos_}; }

  std::vector<char> buf_;  // its size is its room; bytes [pos_, end_) wait to be parsed
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  State state_ = State::kHeader;
  Event failure_ = Event::kFault;
  bool messageOpen_ = false;  // a fragmented data message awaits its final frame

  Opcode opcode_ = Opcode::kContinuation;
  bool fin_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t remaining_ = 0;
  std::string_view payload_;
  std::string faults_;
};

}  // namespace dramlet::ws::internal
