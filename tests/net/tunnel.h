// A tunnel opened with the tunnel layers alone, as the dial opens one: the proxy URL parsed,
// the proxy connected to, then CONNECT or SOCKS5 as its scheme says. Loopback targets work
// here, which the proxy choice never sends through a proxy. Then a round trip through it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "net/connect.h"
#include "net/connect_tunnel.h"
#include "net/proxy_choice.h"
#include "net/socks5_tunnel.h"
#include "peers.h"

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

// What a tunnel ended with: the error text, or the bytes a round trip through it gave back
// (after `early` bytes that the peer sent first).
struct Outcome {
  std::string error;
  std::string tunnel;
};

inline boost::asio::awaitable<Outcome> tunnelAndTalk(std::string host, std::uint16_t port,
                                                     std::string proxy, std::size_t early) {
  auto socket = co_await OpenTunnel(host, port, proxy);
  if (!socket) co_return Outcome{socket.error().Text(), ""};
  std::string got = co_await ReadExactly(*socket, early);
  got += co_await RoundTrip(*socket, "ping");
  co_return Outcome{"", got};
}

inline Outcome tunnel(boost::asio::io_context& io, std::string host, std::uint16_t port,
                      std::string proxy, std::size_t early = 0) {
  auto out = RunFor(io, tunnelAndTalk(std::move(host), port, std::move(proxy), early));
  if (!out) {
    ADD_FAILURE() << "the tunnel did not open in time";
    return {"(timed out)", ""};
  }
  return *out;
}

}  // namespace dramlet::net::testing
