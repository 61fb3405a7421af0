#include "net/connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include "base/text.h"
#include "net/address.h"
#include "net/deadline.h"
#include "net/internal/cancelled.h"
#include "net/internal/ip.h"
#include "net/loopback.h"
#include "net/transport.h"

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string_view opOf(Peer peer) { return peer == Peer::kProxy ? "proxyconnect" : "dial"; }

ErrorKind kindOf(Peer peer, ErrorKind kind) {
  return peer == Peer::kProxy ? ErrorKind::kProxy : kind;
}

Error lookupError(Peer peer, std::string_view host) {
  return Error(kindOf(peer, ErrorKind::kLookup),
               std::string(opOf(peer)) + " tcp: lookup " + std::string(host) + ": no such host");
}

// "dial tcp HOST:PORT: <reason>", "proxyconnect tcp P:PP: <reason>".
std::string connectText(Peer peer, std::string_view host, std::uint16_t port,
                        std::string_view reason) {
  return std::string(opOf(peer)) + " tcp " + JoinHostPort(host, port) + ": " + std::string(reason);
}

// The resolver cannot abandon a lookup in progress (getaddrinfo runs to its end on a helper
// thread), so the caller waits on a doorbell that either the lookup's completion or the caller's
// cancellation wakes; a cancelled lookup finishes later into shared state nobody reads.
asio::awaitable<std::variant<tcp::resolver::results_type, error_code>> resolve(
    const std::string& host, std::uint16_t port) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : wake(ex) {}
    Doorbell wake;
    std::optional<error_code> ec;
    tcp::resolver::results_type results;
  };
  const auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  tcp::resolver resolver(ex);
  resolver.async_resolve(
      host, std::to_string(port),
      asio::bind_executor(ex, [lookup](const error_code& ec, tcp::resolver::results_type results) {
        lookup->ec = ec;
        lookup->results = std::move(results);
        lookup->wake.Ring();
      }));
  if (!lookup->ec) co_await lookup->wake.WaitUntil();
  if (!lookup->ec) {
    resolver.cancel();
    co_return error_code(asio::error::operation_aborted);
  }
  if (*lookup->ec) co_return *lookup->ec;
  co_return std::move(lookup->results);
}

// Opens a socket for `endpoint` with `options` set before it connects.
error_code openSocket(tcp::socket& socket, const tcp::endpoint& endpoint,
                      const SocketOptions& options) {
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) return ec;
  return ApplySocketOptions(socket.native_handle(), options);
}

// A non-blocking connect(2), then a wait for the socket to be writable and its error. On
// loopback the handshake is over as soon as connect(2) has returned, and a send(2) tells so (it
// fails with EAGAIN while the handshake is under way, and with the connection's error once it
// has failed): that send carries `first`, so that the caller's first write costs nothing more.
// (Asio's own connect asks poll(2) once more whether the socket is writable after the wait said
// so.) Returns the connection's failure, or how many bytes of `first` went.
asio::awaitable<std::variant<std::size_t, error_code>> connectSocket(tcp::socket& socket,
                                                                     const tcp::endpoint& endpoint,
                                                                     std::string_view first) {
  const auto failure = [] { return error_code(errno, boost::system::system_category()); };
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    co_return std::size_t{0};
  }
  if (errno != EINPROGRESS) co_return failure();
  if (const ssize_t sent = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL); sent >= 0) {
    co_return static_cast<std::size_t>(sent);
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) co_return failure();
  std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, kUseTuple);
  if (ec) co_return ec;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) co_return error_code(error, boost::system::system_category());
  co_return std::size_t{0};
}

// The addresses of `host` in the order they are tried, or the lookup's failure.
asio::awaitable<std::variant<std::vector<tcp::endpoint>, error_code>> addressesOf(
    const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  if (const auto ip = internal::ParseIp(host)) {
    endpoints.emplace_back(*ip, port);
  } else if (IsLoopbackName(host)) {
    // No lookup: it would cost a thread hop and a read of /etc/hosts per connection.
    endpoints.emplace_back(asio::ip::address_v4::loopback(), port);
    endpoints.emplace_back(asio::ip::address_v6::loopback(), port);
  } else {
    auto found = co_await resolve(host, port);
    if (auto* ec = std::get_if<error_code>(&found)) co_return *ec;
    for (const auto& entry : std::get<0>(found)) endpoints.push_back(entry.endpoint());
  }
  co_return endpoints;
}

}  // namespace

error_code ApplySocketOptions(int fd, const SocketOptions& options) {
  const auto set = [fd](int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return error_code();
    return error_code(errno, boost::system::system_category());
  };
  error_code ec;
  if (options.keepAlive.count() > 0) {
    const int seconds = static_cast<int>(options.keepAlive.count());
    ec = set(SOL_SOCKET, SO_KEEPALIVE, 1);
    if (!ec) ec = set(IPPROTO_TCP, TCP_KEEPIDLE, seconds);
    if (!ec) ec = set(IPPROTO_TCP, TCP_KEEPINTVL, seconds);
  }
  if (!ec && options.noDelay) ec = set(IPPROTO_TCP, TCP_NODELAY, 1);
  return ec;
}

Error ConnectFailure(Peer peer, std::string_view host, std::uint16_t port, const error_code& ec) {
  const ErrorKind kind =
      ec == asio::error::connection_refused ? ErrorKind::kNoListener : ErrorKind::kConnect;
  return Error(kindOf(peer, kind), connectText(peer, host, port, ReasonText(ec)));
}

Error ConnectTimeout(Peer peer, std::string_view host, std::uint16_t port) {
  return Error(ErrorKind::kTimeout, connectText(peer, host, port, "i/o timeout"));
}

// Tries each address of host in turn; the failure names the last one.
asio::awaitable<Result<tcp::socket>> Connect(std::string host, std::uint16_t port,
                                             SocketOptions options, Peer peer,
                                             std::string_view first, std::size_t* firstSent) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (internal::Cancelled(state)) co_return ConnectTimeout(peer, host, port);
  auto endpoints = co_await addressesOf(host, port);
  if (internal::Cancelled(state)) co_return ConnectTimeout(peer, host, port);
  if (std::holds_alternative<error_code>(endpoints)) co_return lookupError(peer, host);
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : std::get<0>(endpoints)) {
    tcp::socket socket(co_await asio::this_coro::executor);
    std::variant<std::size_t, error_code> connected = openSocket(socket, endpoint, options);
    if (!std::get<error_code>(connected)) {
      connected = co_await connectSocket(socket, endpoint, first);
    }
    if (internal::Cancelled(state)) co_return ConnectTimeout(peer, host, port);
    if (const auto* sent = std::get_if<std::size_t>(&connected)) {
      if (firstSent != nullptr) *firstSent = *sent;
      co_return std::move(socket);
    }
    last = std::get<error_code>(connected);
  }
  co_return ConnectFailure(peer, host, port, last);
}

}  // namespace dramlet::net
