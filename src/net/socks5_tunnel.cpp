/*
 * Negotiates a SOCKS5 tunnel over a connected socket. Requests and answers alternate strictly: the
 * offered methods, the user name and password if the proxy picks them, then the connect request,
 * whose reply goes through a parser. After each of these steps cancellation is checked first, then
 * the I/O error, then the answer's content, and the first failure ends the negotiation.
 */
#include "net/socks5_tunnel.h"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "net/address.h"
#include "net/connect.h"
#include "net/internal/cancelled.h"
#include "net/internal/proxy_io.h"

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using internal::ParseState;

// Operations return their error code in a tuple instead of throwing it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

Error socksError(std::string_view target, std::string_view why) {
  return Error(ErrorKind::kProxy, "socks connect " + std::string(target) + ": " + std::string(why));
}

// One request and its two-byte answer: the method selection (RFC 1928 section 3) and the user
// name and password (RFC 1929 section 2) answer that way.
asio::awaitable<error_code> exchange(asio::ip::tcp::socket& socket, const std::string& request,
                                     std::array<unsigned char, 2>& answer) {
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kUseTuple); ec) {
    co_return ec;
  }
  // Reads exactly two bytes or fails, so nothing beyond the answer is taken from the socket.
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(answer), kUseTuple);
  co_return ec;
}

}  // namespace

// `socket`, `host` and `proxy` are held by reference and must outlive the awaited coroutine.
asio::awaitable<Status> OpenSocks5Tunnel(asio::ip::tcp::socket& socket, const std::string& host,
                                         std::uint16_t port, const ProxyAddress& proxy) {
  const auto state = co_await asio::this_coro::cancellation_state;
  const std::string target = JoinHostPort(host, port);
  const auto timeout = [&proxy] { return ConnectTimeout(Peer::kProxy, proxy.host, proxy.port); };
  if (internal::Cancelled(state)) co_return timeout();
  // Both requests are built before anything is sent, so a name or password too long to encode
  // fails without a byte written.
  const auto connectRequest = internal::Socks5ConnectRequest(host, port);
  if (!connectRequest) co_return socksError(target, "host name too long");
  std::optional<std::string> passwordRequest;
  if (proxy.credentials) {
    passwordRequest = internal::Socks5PasswordRequest(*proxy.credentials);
    if (!passwordRequest) co_return socksError(target, "user name or password too long");
  }

  // Method selection, then user name and password, then CONNECT (RFC 1928 section 4); each
  // answer arrives only after its request.
  std::array<unsigned char, 2> answer{};
  error_code ec =
      co_await exchange(socket, internal::Socks5Greeting(proxy.credentials.has_value()), answer);
  // Cancellation comes before `ec`: an aborted operation also reports an error, which would
  // otherwise hide the timeout.
  if (internal::Cancelled(state)) co_return timeout();
  if (ec) co_return socksError(target, internal::ProxyIoText(ec));
  if (answer[0] != 0x05) {
    co_return socksError(target, "unexpected protocol version " + std::to_string(answer[0]));
  }
  if (answer[1] == internal::kSocksNoAcceptable) {
    co_return socksError(target, "no acceptable authentication methods");
  }
  // A proxy may choose no authentication although credentials were offered; they are then not
  // sent. If it picks the password method when none was offered, the branch below reports it as
  // unexpected.
  if (answer[1] == internal::kSocksPassword && passwordRequest) {
    ec = co_await exchange(socket, *passwordRequest, answer);
    if (internal::Cancelled(state)) co_return timeout();
    if (ec) co_return socksError(target, internal::ProxyIoText(ec));
    // This exchange has its own version number, 1, not the protocol's 5.
    if (answer[0] != 0x01) {
      co_return socksError(target,
                           "unexpected authentication version " + std::to_string(answer[0]));
    }
    if (answer[1] != 0x00) co_return socksError(target, "user name and password rejected");
  } else if (answer[1] != internal::kSocksNoAuth) {
    co_return socksError(target, "unexpected authentication method " + std::to_string(answer[1]));
  }

  auto [writeEc, n] = co_await asio::async_write(socket, asio::buffer(*connectRequest), kUseTuple);
  if (internal::Cancelled(state)) co_return timeout();
  if (writeEc) co_return socksError(target, internal::ProxyIoText(writeEc));
  internal::Socks5ReplyParser parser;
  ec = co_await internal::ReadAnswer(socket, parser);
  if (internal::Cancelled(state)) co_return timeout();
  if (ec) {
    // A proxy may close right after a failure code without the rest of the reply.
    if (parser.Reply().value_or(0) != 0) {
      co_return socksError(target, internal::Socks5ReplyText(*parser.Reply()));
    }
    co_return socksError(target, internal::ProxyIoText(ec));
  }
  if (parser.State() == ParseState::kFailed) co_return socksError(target, parser.Failure());
  // A well-formed reply can still be a refusal; only code 0 means the tunnel is open.
  if (*parser.Reply() != 0)
    co_return socksError(target, internal::Socks5ReplyText(*parser.Reply()));
  co_return Ok();
}

}  // namespace dramlet::net
