// The plain values of the WebSocket client, free of Asio so the wire code stands alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dramlet::ws {

// The most of a refused handshake's answer body that is kept.
inline constexpr std::size_t kMaxRefusalBody = 1024;

enum class Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// The close code of a connection that ended without a close frame; never sent on the wire
// (RFC 6455 section 7.4.1).
inline constexpr int kCloseAbnormal = 1006;

// The peer's close (or an end of stream, code kCloseAbnormal "unexpected EOF"). Text():
// "websocket: close 1011 (internal server error): restarting", "websocket: close 4000".
struct CloseError {
  int code = 0;
  std::string reason;
  std::string Text() const;
};

}  // namespace dramlet::ws
