// A tunnel opened with the tunnel layers alone, as the dial opens one: the proxy URL parsed,
// the proxy connected to, then CONNECT or SOCKS5 as its scheme says. Loopback targets work
// here, which the proxy choice never sends through a proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "net/connect.h"
#include "net/connect_tunnel.h"
#include "net/proxy_choice.h"
#include "net/socks5_tunnel.h"

namespace dramlet::net::testing {

inline boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> OpenTunnel(
    std::string host, std::uint16_t port, std::string proxyUrl) {
  auto proxy = ParseProxy(proxyUrl);
  if (!proxy) co_return std::move(proxy).error();
  auto socket = co_await Connect(proxy->host, proxy->port, {}, Peer::kProxy);
  if (!socket) co_return std::move(socket).error();
  // Kept out of a conditional expression: g++ 12 miscompiles co_await inside one.
  std::optional<Status> opened;
  if (proxy->scheme == "http") {
    opened = co_await OpenConnectTunnel(*socket, host, port, *proxy);
  } else {
    opened = co_await OpenSocks5Tunnel(*socket, host, port, *proxy);
  }
  if (!*opened) co_return std::move(*opened).error();
  co_return std::move(*socket);
}

}  // namespace dramlet::net::testing
