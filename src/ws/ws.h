// A client-role RFC 6455 WebSocket connection over TCP or TLS, with HTTP CONNECT and SOCKS5
// proxies from the environment. Everything runs on the Asio executor that Dial is awaited on;
// a Conn is used from that one thread only (one reading coroutine and one writing coroutine
// at a time, plus the automatic control answers written from within reads).
//
// Layers, bottom up: TCP, then the proxy tunnel (dial time only), then TLS, then framing.
// Failures are returned as values; close codes from the peer are their own type (CloseError).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "ws/types.h"

namespace dramlet::ws {

using Clock = std::chrono::steady_clock;
// A deadline; TimePoint{} means none.
using TimePoint = Clock::time_point;

struct Message {
  Opcode type = Opcode::kText;  // kText or kBinary
  std::string data;
};

// A read gives a whole data message, the peer's close, or another failure (a text ending in
// "i/o timeout", "websocket: read limit exceeded", "websocket: <protocol faults>", a closed
// connection).
using ReadResult = std::variant<Message, CloseError, Error>;

// The server's answer to a failed opening handshake.
struct HandshakeAnswer {
  int statusCode = 0;
  std::string body;  // at most its first 1024 bytes
};

struct DialError {
  Error error;                            // e.g. "websocket: bad handshake"
  std::optional<HandshakeAnswer> answer;  // set when the server answered the handshake
};

struct DialOptions {
  // One limit over proxy negotiation, TCP, TLS, request and answer head.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(45);
  // Reads the proxy variables; the process environment by default.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads one whole data message; pings, pongs and closes met on the way are handled here
  // (pong answered, pong handler called, close answered).
  virtual boost::asio::awaitable<ReadResult> ReadMessage() = 0;
  // Writes one message (kText, kBinary, kPing or kClose) under the stored write deadline,
  // data messages cut into frames of at most 4096 payload bytes.
  virtual boost::asio::awaitable<Status> WriteMessage(Opcode type, std::string_view payload) = 0;

  virtual void SetReadLimit(std::int64_t limit) = 0;  // 0 or less: no limit
  virtual void SetReadDeadline(TimePoint deadline) = 0;
  virtual void SetWriteDeadline(TimePoint deadline) = 0;
  // Called inside a read for every pong; a failure it returns ends that read.
  virtual void SetPongHandler(std::function<Status(std::string_view payload)> handler) = 0;

  // Closes the network connection without a close frame: TLS close-notify (at most 5 s),
  // then the socket. A read still pending then fails with a closed-connection error.
  virtual boost::asio::awaitable<void> Close() = 0;
};

// Opens a connection to a ws:// or wss:// URL text (path and query as given).
boost::asio::awaitable<std::variant<std::unique_ptr<Conn>, DialError>> Dial(
    std::string url, DialOptions options = {});

}  // namespace dramlet::ws
