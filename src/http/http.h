// The HTTP client shared by every exchange: the local POSTs of the activities and the
// controller lookup. Each exchange runs on an Asio loop, on the network layer (net/): its own
// connection, closed once the answer is read, and nothing shared with any other exchange. Plain
// HTTP to the loopback interface is one object per exchange driven by the socket's readiness;
// everything else (https, proxies, names to look up) runs as coroutines.
//
// Set-up of every exchange: an overall time limit over connect, send, redirects and body (none
// when zero or less); 30 s to connect, 10 s for a TLS handshake; TCP keep-alive every 30 s;
// certificates verified against the system roots (SSL_CERT_FILE and SSL_CERT_DIR honoured);
// ALPN "h2" then "http/1.1" for https, and HTTP/2 when the server picks it; the proxy of
// net::ProxyFor (http targets through an HTTP proxy in absolute form, https targets and SOCKS5
// through a tunnel; localhost and loopback never); at most 10 redirects on 301, 302, 303, 307
// and 308 (POST becomes GET without body on the first three, method and body kept on the last
// two) with the fields carried over and a Referer each time, except the caller's Authorization,
// Proxy-Authorization and Cookie, which go only to the first request's port on its host (or,
// from loopback, on any loopback name); a cookie store of the exchange's own, whose cookies go
// only on its redirects; "Accept-Encoding: gzip", and gzip answers decoded (any other coding
// used as received); no retries. A caller's User-Agent or Accept-Encoding field replaces the
// client's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/version.h"

namespace boost::asio {
class io_context;
}

namespace dramlet::net {
class TlsClientContext;
}

namespace dramlet::http {

using dramlet::kUserAgent;

// Header fields as (name, value) pairs, in order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// What an exchange sent, hop by hop, for a caller that shows it (filled only when asked for).
struct ExchangeTrace {
  // One request head as it went out.
  struct Head {
    std::string method;
    std::string target;        // origin form, or absolute form through an HTTP proxy
    std::string_view version;  // "HTTP/1.1" or "HTTP/2" (a literal)
    // Every field in the order sent: Host first (on HTTP/2 the :authority pseudo-field, shown
    // as Host), and Content-Length, with the body's size, where it went when there is a body.
    Fields fields;
  };
  std::vector<Head> heads;  // one per hop, in order
  struct Redirect {
    std::int64_t status = 0;
    std::string location;  // the Location field as received
  };
  std::vector<Redirect> redirects;  // the answers followed, in order
};

// Where a request goes, as values. The URL it stands for (in failure texts and the Referer) is
// SCHEME "://" HOST [":" PORT], then the path, with a "/" in front when it lacks one.
struct HttpTarget {
  std::string scheme = "http";       // "http" or "https"
  std::string host;                  // a name or an IP literal, without brackets
  std::optional<std::int64_t> port;  // nullopt: the scheme's own (80, 443)
  std::string path;                  // percent-encoded (a query may follow); may be empty
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  HttpTarget target;
  // The target's path as failure texts show it (for instance with a secret replaced by a
  // placeholder); empty means the path itself.
  std::string shownPath;
  std::optional<std::string> body;  // sent as is, with its Content-Length, when present
  // Header fields besides the set-up's own. Whatever their order here, a head sends Host,
  // User-Agent, Content-Length (with a body), then these with Cookie and Referer (on a redirect)
  // sorted by name, and Accept-Encoding last.
  Fields fields;
  std::chrono::nanoseconds timeout{0};  // whole exchange, redirects and body included; <= 0 none
  std::chrono::nanoseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  // The trust that https hops verify servers with (net/tls.h); the system's roots when null.
  std::shared_ptr<const net::TlsClientContext> trust;
  // Filled by the exchange as it goes, when present; read it once the exchange has ended.
  std::shared_ptr<ExchangeTrace> trace;
};

struct HttpResponse {
  std::int64_t status = 0;
  std::string body;  // the whole body, gzip decoded, as received otherwise
};

using HttpResult = Result<HttpResponse>;

// Runs exchanges on an Asio loop: the caller's, or one of the engine's own on a thread of its
// own. Submit is safe from any thread; completions run on the loop's thread, one at a time,
// never inside Submit or inside another completion, and may Submit again. Called on the loop's
// thread, Submit starts the exchange (its connect) before it returns; otherwise the exchange
// starts on a later turn of the loop. The destructor abandons the exchanges still running:
// their connections close and their completions are never called. With the caller's loop,
// destroy the engine on the loop's thread or once the loop no longer runs.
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
  //   parse "URL": invalid port ":-1" after host     a negative port
  //   Method "URL": CAUSE                 no answer (CAUSE names the reason: "dial tcp
  //                                       localhost:9: connection refused", "dial tcp
  //                                       localhost:70000: invalid port", "stopped after
  //                                       10 redirects", ...)
  //   Method "URL": CAUSE (time limit exceeded while awaiting headers)
  //   CAUSE [(time limit or cancellation while reading body)]   the body could not be read
  void Submit(HttpRequest request, Done done);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The overall limit of `minutes` whole minutes; zero (no limit) when 0 or less. Saturates
// instead of overflowing.
std::chrono::nanoseconds TimeLimit(std::int64_t minutes);

// One exchange on a loop of its own, run on the caller's thread until the exchange ends.
HttpResult Fetch(HttpRequest request);

// `parse "URL": reason`, the text of a URL that cannot be parsed.
Error UrlParseError(std::string_view url, std::string_view reason);

}  // namespace dramlet::http
