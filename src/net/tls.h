// The TLS layer of the transport: a TLS client over a connected TCP socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/transport.h"

namespace dramlet::net {

// ALPN offers in wire form (RFC 7301 section 3.1: length-prefixed names, in order of
// preference).
inline constexpr std::string_view kAlpnH2AndHttp11 = "\x02h2\x08http/1.1";

// A client context with trust of its own: the system's roots (as below) plus the certificates
// of a PEM file, each trusted as it stands, as the end of a partial chain: a CA's certificate
// (mkcert's root) and a server's self-signed one alike. Built once and shared by the transports
// made with it; safe from any thread.
class TlsClientContext;

// Reads the certificates of `pemFile`. Fails with "open FILE: REASON" when it cannot be read and
// "FILE holds no PEM certificate" when it has none.
Status CheckCertificateFile(const std::string& pemFile);
// The context trusting the roots and the certificates of `pemFile` (the roots alone when it is
// empty); fails as CheckCertificateFile.
Result<std::shared_ptr<const TlsClientContext>> NewTlsClientContext(const std::string& pemFile);

// Whether `dir` holds roots named by subject hash ("5ed36f99.0"), as a hashed directory of
// roots does.
bool HoldsHashedRoots(const char* dir);

// A TLS client over `socket` for `host` (a name or an IP literal): SNI for names, the
// certificate checked against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR
// honoured; without either, the system's hashed directory of roots when there is one, else its
// bundle) and against the host. `alpn`, when not empty, is offered in the handshake. Every
// transport shares one client context, made at the first and made again when SSL_CERT_FILE or
// SSL_CERT_DIR has changed since; a transport given `trust` uses that context instead. Run
// Handshake before use.
class TlsTransport : public Transport {
 public:
  static std::unique_ptr<TlsTransport> New(
      boost::asio::ip::tcp::socket socket, const std::string& host, std::string_view alpn = {},
      const std::shared_ptr<const TlsClientContext>& trust = nullptr);
  // The TLS handshake. Failures, of kind kTls: "tls: certificate is not valid for HOST",
  // "tls: failed to verify certificate: <why>" ("certificate has expired", ...), "tls: <reason>";
  // of kind kTimeout "TLS handshake timeout" once the awaiting coroutine is cancelled with
  // terminal cancellation, the way callers put a time limit on it.
  virtual boost::asio::awaitable<Status> Handshake() = 0;
  // The protocol the server chose by ALPN ("h2", "http/1.1"), or "" when it chose none.
  virtual std::string_view Alpn() const = 0;
};

}  // namespace dramlet::net
