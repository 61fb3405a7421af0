// The TCP connection: each address of a name in turn, and the failures as the target's or the
// proxy's.
#include "net/connect.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "peers.h"

namespace dramlet::net {
namespace {

using namespace testing;

// "connected", or the failure's kind and text.
asio::awaitable<std::string> connectTo(std::string host, std::uint16_t port, Peer peer) {
  auto socket = co_await Connect(host, port, {.keepAlive = std::chrono::seconds(30)}, peer);
  if (!socket) {
    co_return std::to_string(static_cast<int>(socket.error().Kind())) + " " + socket.error().Text();
  }
  co_return co_await RoundTrip(*socket, "ping") == "ping" ? "connected" : "no echo";
}

std::string connect(asio::io_context& io, std::string host, std::uint16_t port,
                    Peer peer = Peer::kTarget) {
  return RunFor(io, connectTo(std::move(host), port, peer)).value_or("(timed out)");
}

std::string kind(ErrorKind k) { return std::to_string(static_cast<int>(k)) + " "; }

TEST(Connect, TriesEachAddressOfTheName) {
  asio::io_context io;
  const std::uint16_t v4 = ServeEcho(io, "127.0.0.1");
  EXPECT_EQ(connect(io, "127.0.0.1", v4), "connected");
  // localhost is 127.0.0.1 then ::1, and the first that answers wins.
  EXPECT_EQ(connect(io, "localhost", v4), "connected");
  if (HaveIpv6Loopback()) {
    const std::uint16_t v6 = ServeEcho(io, "::1");
    EXPECT_EQ(connect(io, "::1", v6), "connected");
    EXPECT_EQ(connect(io, "LocalHost", v6), "connected");
  }
}

TEST(Connect, NamesTheTargetOrTheProxyInItsFailures) {
  asio::io_context io;
  const std::uint16_t closed = FreePort();
  const std::string at = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(connect(io, "127.0.0.1", closed),
            kind(ErrorKind::kNoListener) + "dial tcp " + at + ": connection refused");
  EXPECT_EQ(connect(io, "127.0.0.1", closed, Peer::kProxy),
            kind(ErrorKind::kProxy) + "proxyconnect tcp " + at + ": connection refused");
  // A name stays the name in the text, whichever of its addresses failed last.
  if (HaveIpv6Loopback()) {
    EXPECT_EQ(connect(io, "localhost", closed), kind(ErrorKind::kNoListener) +
                                                    "dial tcp localhost:" + std::to_string(closed) +
                                                    ": connection refused");
  }
}

TEST(Connect, CancellationIsATimeOut) {
  asio::io_context io;
  // Nothing to wait for on loopback but the resolver: a cancellation before the start ends
  // the connection at once.
  auto out = RunFor(
      io,
      []() -> asio::awaitable<std::string> {
        co_await asio::this_coro::throw_if_cancelled(false);
        asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::seconds(5));
        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        auto socket = co_await Connect("127.0.0.1", 9, {}, Peer::kProxy);
        co_return socket
            ? "connected"
            : std::to_string(static_cast<int>(socket.error().Kind())) + " " + socket.error().Text();
      }(),
      2s, 50ms);
  EXPECT_EQ(out.value_or("(timed out)"),
            kind(ErrorKind::kTimeout) + "proxyconnect tcp 127.0.0.1:9: i/o timeout");
}

}  // namespace
}  // namespace dramlet::net
