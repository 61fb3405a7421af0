/*
 * Builds masked client frames in a byte string and parses a server's frames out of a reusable
 * buffer. Incoming bytes enter through Feed, or through Prepare and Commit, and Next then consumes
 * them step by step: a data frame yields its header, its payload in whatever pieces have arrived,
 * then its end, while a control frame comes out as one event. Payloads are views into the buffer,
 * so they must be used before more room is requested. A failure is final: it drops the buffered
 * bytes, and later Next calls repeat the same event.
 */
#include "ws/internal/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/text.h"

namespace dramlet::ws::internal {
namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kRsv1Bit = 0x40;
constexpr std::uint8_t kRsv2Bit = 0x20;
constexpr std::uint8_t kRsv3Bit = 0x10;
constexpr std::uint8_t kMaskBit = 0x80;

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

void addFault(std::string& faults, std::string_view fault) {
  if (!faults.empty()) faults += ", ";
  faults += fault;
}

// XORs `n` bytes at `p` with the mask, eight bytes at a time where it can.
void applyMask(char* p, std::size_t n, const std::uint8_t (&mask)[4]) {
  // The mask is doubled to fill one 64-bit word. Loading mask and data alike with memcpy makes the
  // result independent of byte order and of the alignment of `p`.
  std::uint8_t wide[8];
  std::memcpy(wide, mask, 4);
  std::memcpy(wide + 4, mask, 4);
  std::uint64_t word;
  std::memcpy(&word, wide, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p + i, 8);
    chunk ^= word;
    std::memcpy(p + i, &chunk, 8);
  }
  // `i` is a multiple of 8 here, so `i & 3` stays in step with the mask: for n = 11, bytes 8, 9
  // and 10 take mask[0], mask[1] and mask[2].
  for (; i < n; ++i) p[i] = static_cast<char>(static_cast<std::uint8_t>(p[i]) ^ mask[i & 3]);
}

}  // namespace

// The gaps matter: 1005, 1006 and 1015 are reserved by RFC 6455 for reporting a closure locally
// and may not appear in a close frame.
bool IsValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

std::string ClosePayload(int code, std::string_view reason) {
  if (code == kCloseNoStatus) return {};
  std::string p;
  p.reserve(2 + reason.size());
  // Code 1000 is 0x03e8 and goes out as the bytes 03 e8.
  p.push_back(static_cast<char>((code >> 8) & 0xff));
  p.push_back(static_cast<char>(code & 0xff));
  p.append(reason);
  return p;
}

void AppendFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                 const std::uint8_t (&mask)[4]) {
  char header[kMaxFrameHeader];
  std::size_t size = 0;
  header[size++] = static_cast<char>((fin ? kFinBit : 0) | static_cast<std::uint8_t>(opcode));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    header[size++] = static_cast<char>(kMaskBit | n);
  } else if (n <= 0xffff) {
    // A payload of 300 bytes (0x012c) gets the marker 126 and then 01 2c, so its header takes 8
    // bytes with the mask key.
    header[size++] = static_cast<char>(kMaskBit | 126);
    header[size++] = static_cast<char>(n >> 8);
    header[size++] = static_cast<char>(n & 0xff);
  } else {
    header[size++] = static_cast<char>(kMaskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header[size++] = static_cast<char>(n >> shift);
  }
  std::memcpy(header + size, mask, 4);
  size += 4;
  out.append(header, size);
  // `out` may already hold earlier frames, so masking must start at this frame's payload. An
  // offset is kept rather than a pointer because the append may reallocate; for the same reason
  // `payload` must not point into `out`.
  const std::size_t start = out.size();
  out.append(payload);
  applyMask(out.data() + start, payload.size(), mask);
}

void FrameParser::Feed(std::string_view bytes) {
  if (state_ == State::kFailed || bytes.empty()) return;
  const std::span<char> room = Prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::span<char> FrameParser::Prepare(std::size_t n) {
  if (pos_ == end_) {
    pos_ = 0;
    end_ = 0;
  } else if (buf_.size() - end_ < n && pos_ > 0) {
    // Waiting bytes, such as half a header, move to the front only when the tail is too short for
    // `n`. Reusing the consumed space this way comes before growing the buffer.
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return {buf_.data() + end_, buf_.size() - end_};
}

void FrameParser::Commit(std::size_t n) {
  if (state_ == State::kFailed) return;
  end_ += n;
}

// Clears `payload_` along with the positions, so no view is left on bytes that the next Prepare
// will hand out for overwriting.
FrameParser::Event FrameParser::fail(Event e, std::string faults) {
  state_ = State::kFailed;
  failure_ = e;
  faults_ = std::move(faults);
  pos_ = 0;
  end_ = 0;
  payload_ = {};
  return e;
}

FrameParser::Event FrameParser::Next() {
  switch (state_) {
    case State::kFailed:
      return failure_;
    case State::kHeader:
      return parseHeader();
    case State::kPayload: {
      // Tested before looking for bytes, so a frame of length 0 goes straight from kDataHeader to
      // kFrameEnd, and a finished payload ends without waiting for more input.
      if (remaining_ == 0) {
        state_ = State::kHeader;
        payload_ = {};
        return Event::kFrameEnd;
      }
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, Buffered()));
      if (n == 0) return Event::kNeedMore;
      payload_ = std::string_view(buf_.data() + pos_, n);
      pos_ += n;
      remaining_ -= n;
      return Event::kPayload;
    }
  }
  return Event::kNeedMore;
}

// RFC 6455 section 5.2. The faults of the first two bytes are all collected before failing, so
// the peer learns every one of them in the close reason.
FrameParser::Event FrameParser::parseHeader() {
  // Nothing is consumed until the header is complete: each kNeedMore below leaves `pos_` alone,
  // and the next call decodes the same bytes from the start.
  const std::string_view in = unparsed();
  if (in.size() < 2) return Event::kNeedMore;
  const auto b0 = static_cast<std::uint8_t>(in[0]);
  const auto b1 = static_cast<std::uint8_t>(in[1]);
  const bool fin = (b0 & kFinBit) != 0;
  const int op = b0 & 0x0f;
  const bool masked = (b1 & kMaskBit) != 0;
  const std::uint8_t len7 = b1 & 0x7f;

  std::string faults;
  if (b0 & kRsv1Bit) addFault(faults, "RSV1 set");
  if (b0 & kRsv2Bit) addFault(faults, "RSV2 set");
  if (b0 & kRsv3Bit) addFault(faults, "RSV3 set");
  bool control = false;
  bool messageOpen = messageOpen_;  // applied only once the whole header is here
  switch (op) {
    case 8:
    case 9:
    case 10:
      // `messageOpen` stays as it was, so a ping between two fragments does not end the message
      // they belong to.
      control = true;
      if (len7 > kMaxControlPayload) addFault(faults, "len > 125 for control");
      if (!fin) addFault(faults, "FIN not set on control");
      break;
    case 1:
    case 2:
      if (messageOpen_) addFault(faults, "data before FIN");
      // A text frame without FIN opens a message; continuations without FIN keep it open, and the
      // one with FIN closes it.
      messageOpen = !fin;
      break;
    case 0:
      if (!messageOpen_) addFault(faults, "continuation after FIN");
      messageOpen = !fin;
      break;
    default:
      addFault(faults, "bad opcode " + std::to_string(op));
  }
  // A server never masks (RFC 6455 section 5.1).
  if (masked) addFault(faults, "bad MASK");
  if (!faults.empty()) return fail(Event::kFault, std::move(faults));

  std::size_t headerSize = 2;
  std::uint64_t length = len7;
  if (len7 == 126) {
    if (in.size() < 4) return Event::kNeedMore;
    length =
        (std::uint64_t{static_cast<std::uint8_t>(in[2])} << 8) | static_cast<std::uint8_t>(in[3]);
    headerSize = 4;
  } else if (len7 == 127) {
    if (in.size() < 10) return Event::kNeedMore;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(in[i]);
    if (length >> 63) return fail(Event::kTooLong);
    headerSize = 10;
  }

  if (control) {
    // Control payloads are at most 125 bytes: hand them over whole.
    if (in.size() < headerSize + length) return Event::kNeedMore;
    // The fault check above has already limited `length` to 125, so no extended length was read
    // and `headerSize` is 2.
    opcode_ = static_cast<Opcode>(op);
    fin_ = true;
    length_ = length;
    payload_ = in.substr(headerSize, length);
    pos_ += headerSize + length;
    // A close frame may be empty, in which case there is no code to check. Payload bytes 03 e8
    // give 3 * 256 + 232 = 1000.
    if (opcode_ == Opcode::kClose && payload_.size() >= 2) {
      const int code =
          (static_cast<std::uint8_t>(payload_[0]) << 8) | static_cast<std::uint8_t>(payload_[1]);
      if (!IsValidReceivedCloseCode(code)) {
        return fail(Event::kFault, "bad close code " + std::to_string(code));
      }
      if (!validUtf8(payload_.substr(2))) {
        return fail(Event::kFault, "invalid utf8 payload in close frame");
      }
    }
    return Event::kControl;
  }

  // From here the header counts as read: the state is stored and `pos_` moves past it together,
  // leaving Next to deliver `remaining_` payload bytes.
  messageOpen_ = messageOpen;
  opcode_ = static_cast<Opcode>(op);
  fin_ = fin;
  length_ = length;
  remaining_ = length;
  pos_ += headerSize;
  payload_ = {};
  state_ = State::kPayload;
  return Event::kDataHeader;
}

}  // namespace dramlet::ws::internal

namespace dramlet::ws {

// Code 1000 with reason "bye" gives "websocket: close 1000 (normal): bye"; a code outside the
// table, such as 3000, appears as its number alone.
std::string CloseError::Text() const {
  static constexpr struct {
    int code;
    const char* name;
  } kNames[] = {
      {1000, "normal"},
      {1001, "going away"},
      {1002, "protocol error"},
      {1003, "unsupported data"},
      {1005, "no status"},
      {1006, "abnormal closure"},
      {1007, "invalid payload data"},
      {1008, "policy violation"},
      {1009, "message too big"},
      {1010, "mandatory extension missing"},
      {1011, "internal server error"},
      {1015, "TLS handshake error"},
  };
  std::string s = "websocket: close " + std::to_string(code);
  for (const auto& n : kNames) {
    if (n.code == code) {
      s += " (";
      s += n.name;
      s += ")";
      break;
    }
  }
  if (!reason.empty()) s += ": " + reason;
  return s;
}

}  // namespace dramlet::ws
