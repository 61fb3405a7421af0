/*
 * Writes one CONNECT request on a socket already connected to the proxy, reads the answer into a
 * parser, and turns the outcome into Ok or an Error. The socket stays the caller's throughout, on
 * failure as well. Cancellation is looked at on entry and after each wait, ahead of the step's own
 * error code.
 */
#include "net/connect_tunnel.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "net/connect.h"
#include "net/internal/cancelled.h"
#include "net/internal/proxy_io.h"

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using internal::ParseState;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

Error ioError(const error_code& ec) {
  return Error(ErrorKind::kProxy, "proxy: CONNECT: " + internal::ProxyIoText(ec));
}

Error answerError(std::string_view why) {
  return Error(ErrorKind::kProxy, "proxy: invalid CONNECT answer: " + std::string(why));
}

// An empty reason adds no trailing space: 403 alone gives "proxy: CONNECT refused: 403".
Error refusedError(int status, std::string_view reason) {
  std::string text = "proxy: CONNECT refused: " + std::to_string(status);
  if (!reason.empty()) text.append(" ").append(reason);
  return Error(ErrorKind::kProxy, std::move(text));
}

}  // namespace

// The tunnel stands once the proxy answers 200.
asio::awaitable<Status> OpenConnectTunnel(asio::ip::tcp::socket& socket, const std::string& host,
                                          std::uint16_t port, const ProxyAddress& proxy) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (internal::Cancelled(state)) co_return ConnectTimeout(Peer::kProxy, proxy.host, proxy.port);
  const std::string request = internal::ConnectRequest(host, port, proxy.credentials);
  auto [writeEc, n] = co_await asio::async_write(socket, asio::buffer(request), kUseTuple);
  // Comes before writeEc: a write cut short by cancellation also completes with an error, which
  // would otherwise be reported as kProxy instead of kTimeout.
  if (internal::Cancelled(state)) co_return ConnectTimeout(Peer::kProxy, proxy.host, proxy.port);
  if (writeEc) co_return ioError(writeEc);
  internal::ConnectAnswerParser parser;
  const error_code ec = co_await internal::ReadAnswer(socket, parser);
  if (internal::Cancelled(state)) co_return ConnectTimeout(Peer::kProxy, proxy.host, proxy.port);
  if (ec) co_return ioError(ec);
  // A malformed answer can arrive without an I/O error, so the parser's state is settled before
  // its status code is used.
  if (parser.State() == ParseState::kFailed) co_return answerError(parser.Failure());
  if (parser.StatusCode() != 200) co_return refusedError(parser.StatusCode(), parser.Reason());
  co_return Ok();
}

}  // namespace dramlet::net
