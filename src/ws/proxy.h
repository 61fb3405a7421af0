// The dial-time layers under TLS: the TCP connection, directly or through a proxy tunnel
// (HTTP CONNECT, RFC 7231 section 4.3.6; SOCKS5, RFC 1928 with RFC 1929 user name and
// password). The proxy is chosen from the environment like common HTTP clients do.
// Credentials from a proxy URL never appear in any error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dramlet::ws {

// Reads one environment variable; nullopt when unset.
using GetEnv = std::function<std::optional<std::string>(std::string_view name)>;
GetEnv ProcessEnv();

// The proxy URL text for a connection of `scheme` ("ws"/"http" use HTTP_PROXY then
// http_proxy; "wss"/"https" use HTTPS_PROXY then https_proxy) to `host` (without port) and
// `port`, or nullopt for a direct connection: when unset or empty, when NO_PROXY (then
// no_proxy) exempts the host, and always for localhost and loopback addresses.
std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host,
                                    std::uint16_t port, const GetEnv& getenv);

// Connects to host:port, through `proxy` when given ("http://[user:pass@]h:p" opens a CONNECT
// tunnel; "socks5://[user:pass@]h:p" negotiates SOCKS5; any other scheme fails with
// "proxy: unknown scheme: <scheme>"). Honours terminal cancellation of the awaiting coroutine
// (the caller's time limit), which fails the dial and closes the socket.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTcp(
    std::string host, std::uint16_t port, std::optional<std::string> proxy);

}  // namespace dramlet::ws
