// The byte stream under the framing (TCP, or TLS over TCP), and the connection built on it.
// Tests put a fake stream here to fail any chosen operation without a network.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "ws/ws.h"

namespace dramlet::ws::internal {

struct IoResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// One read and one write may be pending at the same time. Each operation stops with
// operation_aborted when terminal cancellation is emitted on the slot it was given.
class Transport {
 public:
  virtual ~Transport() = default;

  virtual boost::asio::any_io_executor Executor() = 0;
  // Reads at least one byte. The end of the stream is an error (eof, or a TLS stream cut
  // without close-notify).
  virtual boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buffer,
                                                    boost::asio::cancellation_slot slot) = 0;
  // Writes all of `buffer`.
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer,
                                                 boost::asio::cancellation_slot slot) = 0;
  // Ends the stream politely where the layer has a way to: TLS sends close-notify without
  // waiting for the peer's. Plain TCP does nothing here.
  virtual boost::asio::awaitable<boost::system::error_code> Shutdown(
      boost::asio::cancellation_slot slot) = 0;
  // Closes the socket; pending operations end with an error.
  virtual void Close() = 0;
  // The connection in error texts: "tcp 127.0.0.1:40000->127.0.0.1:8080".
  virtual const std::string& Name() const = 0;
};

std::unique_ptr<Transport> NewTcpTransport(boost::asio::ip::tcp::socket socket);

// A TLS client over `socket` for `host` (a name or an IP literal): SNI for names, the
// certificate checked against the trust store and the host. Run Handshake before use.
class TlsTransport : public Transport {
 public:
  static std::unique_ptr<TlsTransport> New(boost::asio::ip::tcp::socket socket,
                                           const std::string& host);
  // The TLS handshake; its failure text ("tls: ..."), or "" on success. Honours terminal
  // cancellation of the awaiting coroutine.
  virtual boost::asio::awaitable<std::string> Handshake() = 0;
};

// Formats "tcp L->R" for a connected socket ("tcp" alone when it has no endpoints).
std::string SocketName(const boost::asio::ip::tcp::socket& socket);

// A connection over an open transport; `pending` holds bytes already read after the
// handshake answer, the start of the frame stream.
std::unique_ptr<Conn> NewConn(std::unique_ptr<Transport> transport, std::string pending);

}  // namespace dramlet::ws::internal
