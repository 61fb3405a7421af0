// The byte stream under both protocols: plain TCP (here), or TLS over TCP (net/tls.h). The
// WebSocket framing and the HTTP exchanges read and write through it; tests put a fake here to
// fail any chosen operation without a network.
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
#include <string_view>

namespace dramlet::net {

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
  // Waits until a read would find bytes, so that a reader holds no buffer while it waits.
  // Layers that keep bytes of their own (TLS) return at once.
  virtual boost::asio::awaitable<boost::system::error_code> WaitReadable(
      boost::asio::cancellation_slot) {
    co_return boost::system::error_code();
  }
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

// Named by its endpoints ("tcp L->R"), or by `name` when given: asking the socket for its
// endpoints costs two system calls.
std::unique_ptr<Transport> NewTcpTransport(boost::asio::ip::tcp::socket socket);
std::unique_ptr<Transport> NewTcpTransport(boost::asio::ip::tcp::socket socket, std::string name);

// The system's text for an error as failure texts quote it: "connection refused" (a system
// error's first letter in lower case); other categories as they are.
std::string ReasonText(const boost::system::error_code& ec);

// Formats "tcp L->R" for a connected socket ("tcp" alone when it has no endpoints).
std::string SocketName(const boost::asio::ip::tcp::socket& socket);

}  // namespace dramlet::net
