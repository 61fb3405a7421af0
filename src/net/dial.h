// The one way both protocols open a connection: TCP to the target, or to the proxy the
// environment names for it and then the proxy's tunnel (HTTP CONNECT or SOCKS5), then TLS when
// the target asks for it. Each layer runs over the one below (connect.h, connect_tunnel.h,
// socks5_tunnel.h, tls.h); this is where they are put together.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/connect.h"
#include "net/proxy_choice.h"
#include "net/transport.h"

namespace dramlet::net {

class TlsClientContext;

// The steps of a dial in order: the connection (lookup, TCP, and the proxy's tunnel), then the
// TLS handshake.
enum class DialStep { kConnect, kTls };

struct DialTarget {
  std::string host;  // a name or an IP literal (with or without brackets)
  std::uint16_t port = 0;
  bool tls = false;       // TLS over the connection; its proxy is HTTPS_PROXY's, not HTTP_PROXY's
  std::string_view alpn;  // ALPN offer in wire form (kAlpnH2AndHttp11), with `tls`
  // With `tls`, the trust to verify the server with; the system's roots when null.
  std::shared_ptr<const TlsClientContext> trust;
  SocketOptions socket;
  // Reads the proxy variables (ProxyFor); the process environment when empty.
  GetEnv getenv;
  // Without TLS, an HTTP proxy is only connected to, without a tunnel: the caller sends it
  // requests that name the whole URL (RFC 9112 section 3.2.2). Otherwise every proxy tunnels.
  bool forwardPlain = false;
  // The plain transport's name in failure texts ("tcp HOST:PORT"); when empty, "tcp L->R" from
  // the socket's endpoints, which costs two system calls.
  std::string name;
  // Called as each step starts, kConnect first: where a caller arms the step's own time limit.
  std::function<void(DialStep)> onStep;
  // The start of what the caller writes first, sent as a direct plain connection comes up (see
  // Connect); Dialed::firstSent says how much of it went. Valid until the dial ends.
  std::string_view first;
};

struct Dialed {
  std::unique_ptr<Transport> transport;
  std::string alpn;  // the protocol the server chose by ALPN ("h2"), or ""
  // Set when the connection goes to an HTTP proxy without a tunnel (DialTarget::forwardPlain):
  // the requests name the whole URL and carry its credentials.
  std::optional<ProxyAddress> forwardProxy;
  std::size_t firstSent = 0;  // bytes of DialTarget::first already written
};

// Opens the connection. Failures name the step that failed, in the texts of each layer:
//   "invalid host \"...\"" (a host with white space or control characters)
//   the proxy address ("proxy: unknown scheme: ...", "proxy: invalid URL: ..."), the
//   connection (Connect: "dial tcp HOST:PORT: connection refused", "dial tcp: lookup HOST: no
//   such host"; to a proxy "proxyconnect tcp P:PP: ..."), the tunnel ("proxy: CONNECT refused:
//   407 ...", "socks connect HOST:PORT: ..."), TLS ("tls: certificate is not valid for HOST").
// None quotes the proxy URL. Terminal cancellation of the awaiting coroutine is how a caller
// puts a time limit on the dial: it ends the step under way at once, which fails with kind
// kTimeout ("dial tcp HOST:PORT: i/o timeout", through a proxy "proxyconnect tcp P:PP: i/o
// timeout", "TLS handshake timeout"), and no connection is left open.
boost::asio::awaitable<Result<Dialed>> Dial(DialTarget target);

}  // namespace dramlet::net
