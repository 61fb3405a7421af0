// The SOCKS5 tunnel (RFC 1928, with RFC 1929 user name and password) through a SOCKS5 proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/proxy_choice.h"

namespace dramlet::net {

// Negotiates a tunnel to host:port (a name or an IP literal without brackets; a name goes to
// the proxy to resolve) with the proxy that `socket` is connected to, offering user name and
// password when `proxy` holds credentials. No byte past the proxy's reply is consumed: it
// belongs to the tunnel. Failures, of kind kProxy: "socks connect HOST:PORT: <why>" ("host
// unreachable", "user name and password rejected", "connection closed by the proxy", ...);
// of kind kTimeout "proxyconnect tcp P:PP: i/o timeout" once the awaiting coroutine is
// cancelled with terminal cancellation.
boost::asio::awaitable<Status> OpenSocks5Tunnel(boost::asio::ip::tcp::socket& socket,
                                                const std::string& host, std::uint16_t port,
                                                const ProxyAddress& proxy);

}  // namespace dramlet::net
