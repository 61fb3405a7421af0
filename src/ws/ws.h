// A client-role RFC 6455 WebSocket connection over TCP or TLS, with HTTP CONNECT and SOCKS5
// proxies from the environment. Everything runs on the Asio executor that Dial is awaited on;
// a Conn is used from that one thread only (one reading coroutine and one writing coroutine
// at a time, plus the automatic control answers written from within reads).
//
// Layers, bottom up: TCP, then the proxy tunnel (dial time only), then TLS, then framing.
// Failures are returned as values; the peer's close code and reason are their own type
// (CloseError), reached through Conn::PeerClose.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/deadline.h"
#include "ws/types.h"

namespace dramlet::ws {

using Clock = net::Clock;
// A deadline; net::kNoDeadline means none.
using TimePoint = Clock::time_point;

struct Message {
  Opcode type = Opcode::kText;  // kText or kBinary
  std::string data;
};

// The server's answer to a refused opening handshake.
struct HandshakeAnswer {
  int statusCode = 0;
  std::string body;  // at most its first kMaxRefusalBody bytes
};

// How a WriteMessages call ended: the messages that went out whole, in order, and the failure
// that stopped the rest (Ok when every one went out).
struct WriteOutcome {
  std::size_t written = 0;
  Status status = Ok();
};

struct DialOptions {
  // One limit over proxy negotiation, TCP, TLS, request and answer head.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(45);
  // Reads the proxy variables; the process environment by default.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  // When set, receives the server's answer when it refuses the upgrade; untouched otherwise.
  HandshakeAnswer* refusal = nullptr;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads one whole data message; pings, pongs and closes met on the way are handled here.
  // A ping's pong is queued, never waited for: it goes out ahead of the next frame written, or
  // on its own when no write is in progress (under the span of the last write deadline, at
  // least one second); at most 16 wait, the oldest dropped beyond. The pong handler is called
  // for every pong. A close is answered with its code (the lock and the write get at most one
  // second). A failed read stays failed: later reads return the same result.
  //
  // Failures, by kind:
  //   kClosed    the peer's close, with CloseError::Text() ("websocket: close 1000 (normal):
  //              bye"); an end of stream is "websocket: close 1006 (abnormal closure):
  //              unexpected EOF". PeerClose() then holds its code and reason.
  //   kClosed    "read tcp L->R: use of closed network connection" once Close has been
  //              called (a read pending then, or started later). PeerClose() stays empty:
  //              that is how the two are told apart.
  //   kTimeout   "read tcp L->R: i/o timeout" when the read deadline passes.
  //   kTooLarge  "websocket: read limit exceeded".
  //   kProtocol  "websocket: <faults joined by ', '>".
  //   the pong handler's error as it returned it, and other transport failures
  //   ("read tcp L->R: connection reset by peer", kOther).
  virtual boost::asio::awaitable<Result<Message>> ReadMessage() = 0;
  // ReadMessage into `message`, whose buffer is reused: a reader that keeps one Message across
  // reads allocates nothing per message once the buffer has grown to the largest. `message` is
  // unspecified after a failure.
  virtual boost::asio::awaitable<Status> ReadMessageInto(Message& message);
  // The close that ended reading: the peer's close frame's code and reason (1005 and no
  // reason for a frame without a code), or kCloseAbnormal "unexpected EOF" for an end of
  // stream. Empty while reads succeed and when reading ended in any other way.
  virtual std::optional<CloseError> PeerClose() const = 0;
  // Writes one message (kText, kBinary, kPing or kClose) under the stored write deadline,
  // data messages cut into frames of at most 4096 payload bytes, each frame under the write
  // lock (waited for without limit). Control payloads over 125 bytes fail with "websocket:
  // invalid control frame". A deadline that passes fails with "write tcp L->R: i/o timeout".
  // After a close frame has gone out or any write has failed, every write fails with
  // "websocket: close sent" (the first after a failed write of pongs with that failure). `payload`
  // must stay valid until the write completes.
  virtual boost::asio::awaitable<Status> WriteMessage(Opcode type, std::string_view payload) = 0;
  // Writes data messages of `type` (kText or kBinary) in order, each framed as WriteMessage
  // frames it and each under its own deadline, `wait` from when it starts (as if
  // SetWriteDeadline(now + wait) came before each one; none for 0 or less). Whole frames go out
  // together, several messages in one transport write of at most about 16 KB, each write under
  // the write lock; a ping written meanwhile goes out between two writes. Stops at the first
  // failure, with WriteMessage's texts. `payloads` must stay valid until the call completes.
  virtual boost::asio::awaitable<WriteOutcome> WriteMessages(Opcode type,
                                                             std::span<const std::string> payloads,
                                                             std::chrono::nanoseconds wait);

  // The largest total payload of one incoming message; over it the read sends close 1009.
  virtual void SetReadLimit(std::int64_t limit) = 0;  // 0 or less: no limit
  // Deadlines apply to each network operation started after they are set; reads and writes
  // have their own, and a passed read deadline never disturbs a write, nor the reverse.
  virtual void SetReadDeadline(TimePoint deadline) = 0;
  virtual void SetWriteDeadline(TimePoint deadline) = 0;
  // Called inside a read for every pong; a failure it returns ends that read.
  virtual void SetPongHandler(std::function<Status(std::string_view payload)> handler) = 0;

  // Closes the network connection without a close frame: TLS close-notify after the frame in
  // progress (the wait and the close-notify together at most 5 s), then the socket. A read still
  // pending then fails with a closed-connection error. The Conn may be destroyed while a read is
  // still pending; that read then ends the same way.
  virtual boost::asio::awaitable<void> Close() = 0;
  // Closes the socket at once, without a close frame or TLS close-notify: for a write that
  // cannot finish (a peer that stopped reading), since nothing can follow half a frame. A read
  // or write under way then fails with a closed-connection error ("write tcp L->R: use of
  // closed network connection"), as every later one does; a later Close does nothing.
  virtual void Drop() = 0;
};

// Opens a connection to a ws:// or wss:// URL text (path and query as given, port 80 or 443
// by default) with net::Dial, through the proxy the environment names for it. Failures:
// "malformed ws or wss URL"; net::Dial's (its time-outs included: "dial tcp H:P: i/o timeout",
// "proxyconnect tcp P:PP: i/o timeout", "TLS handshake timeout"); "write tcp L->R: i/o timeout"
// and "read tcp L->R: i/o timeout" when the handshake limit passes during the request or the
// answer; "websocket: bad handshake" (kind kRefused when the status is not 101, kProtocol when
// it is; the answer's status and body go to options.refusal); "websocket: invalid compression
// negotiation" (an answer naming an extension, kProtocol); texts naming a malformed answer head.
// No connection is left open after a failure.
boost::asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(std::string url,
                                                           DialOptions options = {});

}  // namespace dramlet::ws
