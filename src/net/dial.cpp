/*
 * Turns a target into a connected transport: it cleans and checks the host, picks a proxy or none,
 * connects, and runs a TLS handshake on top when asked. The inner steps hand failures up as Result
 * values and stop at the first one. The outermost coroutine owns the target and turns exceptions
 * from those steps into errors as well.
 */
#include "net/dial.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "base/text.h"
#include "net/address.h"
#include "net/connect_tunnel.h"
#include "net/internal/ip.h"
#include "net/socks5_tunnel.h"
#include "net/tls.h"

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Refuses an empty host and one with a space or control byte, such as CR or LF. The unsigned char
// matters: where char is signed, bytes from 0x80 up would be negative and count as control bytes.
bool validHost(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(),
                      [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

Error invalidHostError(std::string_view host) { return Error("invalid host " + text::Quote(host)); }

void enter(const DialTarget& target, DialStep step) {
  if (target.onStep) target.onStep(step);
}

// TCP, directly or to the proxy and through its tunnel.
asio::awaitable<Result<tcp::socket>> connect(const DialTarget& target,
                                             const std::optional<ProxyAddress>& proxy, bool tunnel,
                                             std::size_t& firstSent) {
  enter(target, DialStep::kConnect);
  if (!proxy) {
    // With TLS the handshake has to be the first thing on the wire, so the early bytes are
    // withheld and stay for the caller to write.
    co_return co_await Connect(target.host, target.port, target.socket, Peer::kTarget,
                               target.tls ? std::string_view() : target.first, &firstSent);
  }
  // No early bytes go to a proxy, so firstSent keeps the value the caller gave it.
  auto socket = co_await Connect(proxy->host, proxy->port, target.socket, Peer::kProxy);
  if (!socket || !tunnel) co_return socket;
  // Kept out of a conditional expression: g++ 12 miscompiles co_await inside one.
  std::optional<Status> opened;
  // Any scheme other than "http" takes the SOCKS5 branch.
  if (proxy->scheme == "http") {
    opened = co_await OpenConnectTunnel(*socket, target.host, target.port, *proxy);
  } else {
    opened = co_await OpenSocks5Tunnel(*socket, target.host, target.port, *proxy);
  }
  if (!*opened) co_return std::move(*opened).error();
  co_return socket;
}

asio::awaitable<Result<Dialed>> dial(DialTarget& target) {
  target.host = std::string(StripBrackets(target.host));
  if (!validHost(target.host)) co_return invalidHostError(target.host);
  auto chosen = ProxyFor(target.tls ? "https" : "http", target.host, target.port,
                         target.getenv ? target.getenv : ProcessEnv());
  if (!chosen) co_return std::move(chosen).error();
  std::optional<ProxyAddress>& proxy = *chosen;
  // A plain target behind an "http" proxy skips the tunnel only if forwardPlain is set; with TLS
  // or another proxy scheme it is tunnelled.
  const bool forward = proxy && !target.tls && target.forwardPlain && proxy->scheme == "http";

  Dialed dialed;
  auto socket = co_await connect(target, proxy, !forward, dialed.firstSent);
  if (!socket) co_return std::move(socket).error();
  if (!target.tls) {
    dialed.transport = target.name.empty()
                           ? NewTcpTransport(std::move(*socket))
                           : NewTcpTransport(std::move(*socket), std::move(target.name));
    // Set only without a tunnel, which tells the caller that the transport ends at the proxy.
    if (forward) dialed.forwardProxy = std::move(proxy);
    co_return dialed;
  }
  enter(target, DialStep::kTls);
  // The handshake is given the target's host even through a tunnel, never the proxy's.
  auto tls = TlsTransport::New(std::move(*socket), target.host, target.alpn, target.trust);
  if (Status shaken = co_await tls->Handshake(); !shaken) co_return std::move(shaken).error();
  // Read after the handshake, which settles the protocol, and before tls is moved away.
  dialed.alpn = std::string(tls->Alpn());
  dialed.transport = std::move(tls);
  co_return dialed;
}

}  // namespace

// Taken by value so that the target lives in this coroutine's frame, since the inner coroutines
// hold references to it across their waits.
asio::awaitable<Result<Dialed>> Dial(DialTarget target) {
  std::optional<Error> failure;
  try {
    co_return co_await dial(target);
  } catch (const boost::system::system_error& e) {
    // A step started after the caller's cancellation throws instead of starting when the
    // caller's coroutine lets cancellation throw.
    failure = Error(ErrorKind::kCancelled, "dial tcp " + JoinHostPort(target.host, target.port) +
                                               ": " + ReasonText(e.code()));
  } catch (const std::exception& e) {
    // system_error also derives from std::exception, so its handler has to stay first to keep
    // kCancelled.
    failure = Error("dial tcp " + JoinHostPort(target.host, target.port) + ": " + e.what());
  }
  co_return std::move(*failure);
}

}  // namespace dramlet::net
