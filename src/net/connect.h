// The TCP connection: the name lookup (none for a loopback name), the socket options, and the
// non-blocking connect, to the target or to a proxy. Its failure texts name which of the two
// it was: "dial tcp ..." for the target, "proxyconnect tcp ..." for a proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dramlet::net {

// Set on each socket before it connects.
struct SocketOptions {
  std::chrono::seconds keepAlive{0};  // TCP keep-alive idle time and probe period; 0: off
  bool noDelay = false;               // TCP_NODELAY
};

// Sets `options` on the open socket `fd`: SO_KEEPALIVE with TCP_KEEPIDLE and TCP_KEEPINTVL
// (the first probe after that long idle, then one per period) when keepAlive is set, and
// TCP_NODELAY when asked for.
boost::system::error_code ApplySocketOptions(int fd, const SocketOptions& options);

// What a connection goes to, as its failure texts name it.
enum class Peer { kTarget, kProxy };

// Connects to host:port (a name or an IP literal without brackets), each address of the name
// in turn (a loopback name, IsLoopbackName: 127.0.0.1, then ::1, with no lookup). Failures, for the
// target (through a proxy "proxyconnect" instead of "dial", and of kind kProxy):
//   kLookup   "dial tcp: lookup HOST: no such host"
//   kConnect  "dial tcp HOST:PORT: connection refused" (the last address tried)
//   kTimeout  "dial tcp HOST:PORT: i/o timeout" once the awaiting coroutine is cancelled with
//             terminal cancellation, the way callers put a time limit on it
// `first` (the start of what the caller will write) goes out in the send that tells whether a
// connect still under way has succeeded; `*firstSent` (when given) says how many of its bytes
// went, none when the connection was up at once or had to be waited for.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Connect(
    std::string host, std::uint16_t port, SocketOptions options, Peer peer = Peer::kTarget,
    std::string_view first = {}, std::size_t* firstSent = nullptr);

// "dial tcp HOST:PORT: REASON" ("proxyconnect tcp ..." for a proxy), of kind kConnect (kProxy):
// the failure of the connection to the last address tried.
Error ConnectFailure(Peer peer, std::string_view host, std::uint16_t port,
                     const boost::system::error_code& ec);

// "dial tcp HOST:PORT: i/o timeout" ("proxyconnect tcp ..." for a proxy): the failure of a
// connection step that a time limit cut short.
Error ConnectTimeout(Peer peer, std::string_view host, std::uint16_t port);

}  // namespace dramlet::net
