// The HTTP CONNECT tunnel (RFC 7231 section 4.3.6) through an HTTP proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/proxy_choice.h"

namespace dramlet::net {

// Asks the proxy that `socket` is connected to for a tunnel to host:port (a name or an IP
// literal without brackets, sent as given for the proxy to resolve), with basic proxy
// authorisation when `proxy` holds credentials. No byte past the proxy's answer is consumed:
// it belongs to the tunnel. Failures, of kind kProxy: "proxy: CONNECT: <reason>" (the
// exchange with the proxy broke), "proxy: invalid CONNECT answer: <why>", "proxy: CONNECT
// refused: <status> <reason>"; of kind kTimeout "proxyconnect tcp P:PP: i/o timeout" once the
// awaiting coroutine is cancelled with terminal cancellation.
boost::asio::awaitable<Status> OpenConnectTunnel(boost::asio::ip::tcp::socket& socket,
                                                 const std::string& host, std::uint16_t port,
                                                 const ProxyAddress& proxy);

}  // namespace dramlet::net
