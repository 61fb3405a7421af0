// The HTTP client set-up shared by every exchange (the local POSTs and the controller lookup),
// and the engine that carries exchanges out on libcurl's multi interface.
//
// Set-up of every exchange: a new connection of its own, closed once the answer is read; an
// overall time limit (none when zero or less), 30 s to connect, 10 s for a TLS handshake; TCP
// keep-alive every 30 s; certificates verified against the system roots (SSL_CERT_FILE and
// SSL_CERT_DIR honoured); HTTP/2 offered over TLS; the proxy chosen by ProxyFor; at most 10
// redirects (POST becomes GET on 301/302/303, kept on 307/308) with a Referer each time; a
// cookie store of its own; gzip asked for and decoded; no retries.
//
// Failures are returned as texts built here (see HttpEngine::Submit); no curl wording reaches
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace boost::asio {
class io_context;
}

namespace dramlet::service {

inline constexpr std::string_view kUserAgent = "Dramlet/0.0.0-dev";

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // absolute http or https URL text, path already percent-encoded
  // The URL as failure texts show it (for instance with a secret replaced by a placeholder);
  // empty means `url`.
  std::string shownUrl;
  std::optional<std::string> body;  // sent as is, with its Content-Length, when present
  // Header fields after the set-up's own, in order ("Name: value").
  std::vector<std::string> headers;
  std::chrono::nanoseconds timeout{0};  // whole exchange, redirects and body included; <= 0 none
  std::chrono::nanoseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
};

struct HttpResponse {
  std::int64_t status = 0;
  std::string body;  // the whole body, gzip decoded, as received otherwise
};

using HttpResult = Result<HttpResponse>;

// Runs exchanges on one curl multi handle whose sockets and timer an Asio event loop watches:
// the caller's loop, or one of the engine's own on a thread of its own. Submit is safe from any
// thread; completions run on the loop's thread, one at a time, and may Submit again. Called on
// the loop's thread outside a completion, Submit starts the exchange before it returns, and a
// failure found at once (an unparsable URL, a refused connection) may complete it there too;
// otherwise the exchange starts on a later turn of the loop. The destructor abandons the exchanges
// still running: their completions are never called. With the caller's loop, destroy the engine on
// the loop's thread or once the loop no longer runs.
class HttpEngine {
 public:
  using Done = std::function<void(HttpResult)>;

  // On a loop and thread of the engine's own.
  HttpEngine();
  // On `loop`, which must outlive the engine.
  explicit HttpEngine(boost::asio::io_context& loop);
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Starts one exchange; `done` gets the answer (any status) or the failure text:
  //   parse "URL": REASON                 the URL's host or port cannot be parsed
  //   Method "URL": CAUSE                 no answer (CAUSE names the reason: "dial tcp
  //                                       localhost:9: connection refused", "stopped after
  //                                       10 redirects", ...)
  //   Method "URL": CAUSE (time limit exceeded while awaiting headers)
  //   CAUSE [(time limit or cancellation while reading body)]   the body could not be read
  void Submit(HttpRequest request, Done done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The overall limit of `minutes` whole minutes; zero (no limit) when 0 or less. Saturates
// instead of overflowing.
std::chrono::nanoseconds TimeLimit(std::int64_t minutes);

// One exchange on a loop of its own, run on the caller's thread until the exchange ends.
HttpResult Fetch(HttpRequest request);

// Reads one environment variable; nullopt when unset.
using GetEnv = std::function<std::optional<std::string>(std::string_view name)>;
GetEnv ProcessEnv();

// The proxy URL for a `scheme` ("http" or "https") target at `host` (brackets of an IPv6
// literal removed) and `port`, or "" for a direct connection. HTTP_PROXY (then http_proxy) or
// HTTPS_PROXY (then https_proxy), unless NO_PROXY (then no_proxy) exempts the target: "*", a
// host name (which also covers its subdomains; a leading "." or "*." covers subdomains only),
// an IP address or CIDR range, each optionally with ":port". localhost and loopback addresses
// are always reached directly.
std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                     const GetEnv& getenv);

// Checks `hostport` (a host, optionally followed by ":" and a port) as the authority of a URL:
// the host may hold letters, digits, characters beyond ASCII and - . _ ~ ! $ & ' ( ) * + , ; =
// : [ ] < > and the double quote; the port, digits only. Returns the reason it cannot be
// parsed ("invalid character \" \" in host name", "invalid port \":-1\" after host"), if any.
std::optional<std::string> CheckHostPort(std::string_view hostport);

// `parse "URL": reason`, the text of a URL that cannot be parsed.
Error UrlParseError(std::string_view url, std::string_view reason);

}  // namespace dramlet::service
