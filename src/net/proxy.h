// The dial-time layers under TLS: the TCP connection, directly or through a proxy tunnel
// (HTTP CONNECT, RFC 7231 section 4.3.6; SOCKS5, RFC 1928 with RFC 1929 user name and
// password). The proxy is chosen from the environment like common HTTP clients do.
// Credentials from a proxy URL never appear in any error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "net/internal/proxy_wire.h"

namespace dramlet::net {

// Reads one environment variable; nullopt when unset.
using GetEnv = std::function<std::optional<std::string>(std::string_view name)>;
GetEnv ProcessEnv();

// The proxy URL text for a connection of `scheme` ("ws"/"http" use HTTP_PROXY then
// http_proxy; "wss"/"https" use HTTPS_PROXY then https_proxy) to `host` (without port) and
// `port`, or nullopt for a direct connection: when unset or empty, when NO_PROXY (then
// no_proxy) exempts the host, and always for localhost, *.localhost and loopback addresses.
// The first variable set and not empty wins. A value without a scheme is returned with
// "http://" in front. NO_PROXY is a comma-separated list of "*", domain names ("example.com"
// and ".example.com" match sub.example.com; the first also example.com itself), IP addresses
// and CIDR ranges; a name or address may carry ":port" to match only that port.
std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host,
                                    std::uint16_t port, const GetEnv& getenv);

// A proxy URL taken apart; credentials are never part of an error text.
struct ProxyAddress {
  std::string scheme;  // lower case: "http" or "socks5"
  std::string host;
  std::uint16_t port = 0;  // 80 or 1080 when the URL names none
  std::optional<internal::Credentials> credentials;
};

// Parses a proxy URL as ProxyFor returns it. Failures: "proxy: unknown scheme: <scheme>",
// "proxy: invalid URL: <why>".
Result<ProxyAddress> ParseProxy(std::string_view proxy);

// Set on each socket before it connects.
struct SocketOptions {
  std::chrono::seconds keepAlive{0};  // TCP keep-alive idle time and probe period; 0: off
  bool noDelay = false;               // TCP_NODELAY
};

// Why a direct connection failed: the name lookup, or the last address tried.
struct ConnectFailure {
  bool lookup = false;
  boost::system::error_code ec;
};

// Connects directly to host:port (a name or an IP literal without brackets), each address of
// the name in turn (localhost: 127.0.0.1, then ::1, with no lookup). Honours terminal
// cancellation of the awaiting coroutine.
boost::asio::awaitable<std::variant<boost::asio::ip::tcp::socket, ConnectFailure>> Connect(
    std::string host, std::uint16_t port, SocketOptions options = {});

// Opens a tunnel to host:port (a name or an IP literal) over `socket`, already connected to
// `proxy`: an HTTP CONNECT or a SOCKS5 negotiation. Failures as DialTcp's "proxy: ..." and
// "socks connect h:p: ..." texts. No byte past the proxy's answer is consumed.
boost::asio::awaitable<Status> OpenTunnel(boost::asio::ip::tcp::socket& socket, std::string host,
                                          std::uint16_t port, const ProxyAddress& proxy);

// Connects to host:port, through `proxy` when given ("http://[user:pass@]h:p" opens a CONNECT
// tunnel; "socks5://[user:pass@]h:p" negotiates SOCKS5; any other scheme fails with
// "proxy: unknown scheme: <scheme>"). `host` may be a name or an IP literal (IPv6 with or
// without brackets); through a proxy it is sent as given, for the proxy to resolve. Without a
// proxy each address of the name is tried in turn (localhost: 127.0.0.1, then ::1, with no
// lookup). A proxy URL without a port means 80
// ("http") or 1080 ("socks5"). Failures read "invalid host ...", "lookup h: ...",
// "connect to h:p: ...", "proxy: ..." or "socks connect h:p: ..."; none quotes the proxy URL. No
// byte the proxy sends after its answer is consumed: it belongs to the tunnel. Honours terminal
// cancellation of the awaiting coroutine (the caller's time limit), which fails the dial at once
// and closes the socket.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTcp(
    std::string host, std::uint16_t port, std::optional<std::string> proxy,
    SocketOptions options = {});

}  // namespace dramlet::net
