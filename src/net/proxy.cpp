#include "net/proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <tuple>
#include <variant>
#include <vector>

#include "base/text.h"
#include "net/address.h"
#include "net/internal/proxy_wire.h"

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using internal::Credentials;
using internal::ParseState;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// ---- Choosing the proxy -------------------------------------------------------------------

std::string_view trim(std::string_view s) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The first variable of `names` that is set and not empty.
std::optional<std::string> firstSet(const GetEnv& getenv,
                                    std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (auto v = getenv(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// An IPv4-mapped IPv6 address is compared as the IPv4 address it holds.
std::optional<asio::ip::address> parseIp(std::string_view text) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool inRange(const asio::ip::address& ip, std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  const auto net = parseIp(cidr.substr(0, slash));
  const auto bits = ParsePort(cidr.substr(slash + 1));
  if (!net || net->is_v4() != ip.is_v4()) return false;
  std::vector<unsigned char> a, b;
  if (ip.is_v4()) {
    const auto x = ip.to_v4().to_bytes(), y = net->to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    const auto x = ip.to_v6().to_bytes(), y = net->to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  if (!bits || *bits > a.size() * 8) return false;
  for (std::size_t i = 0; i < *bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry: "*", a CIDR range, an IP address, or a domain name; the last two with
// an optional ":port" ("[v6]:port" for IPv6).
bool entryMatches(std::string_view entry, std::string_view host,
                  const std::optional<asio::ip::address>& ip, std::uint16_t port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return ip && inRange(*ip, entry);
  std::string_view name = entry;
  std::string_view portText;
  if (name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    portText = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!portText.empty()) {
      if (portText.front() != ':') return false;
      portText.remove_prefix(1);
    }
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    const std::size_t colon = name.find(':');
    portText = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (!portText.empty()) {
    const auto p = ParsePort(portText);
    if (!p || *p != port) return false;
  }
  if (const auto entryIp = parseIp(name)) return ip && *ip == *entryIp;
  if (ip || name.empty()) return false;
  if (name.substr(0, 2) == "*.") name.remove_prefix(1);
  if (name.front() == '.') return host.size() > name.size() && host.ends_with(name);
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

bool isLoopback(std::string_view host, const std::optional<asio::ip::address>& ip) {
  if (ip) return ip->is_loopback();
  return host == "localhost" || host.ends_with(".localhost");
}

// ---- Error texts --------------------------------------------------------------------------

std::string ioText(const error_code& ec) {
  if (ec == asio::error::eof) return "connection closed by the proxy";
  return ec.message();
}

Error invalidHostError(std::string_view host) { return Error("invalid host " + text::Quote(host)); }

Error lookupError(std::string_view host, const error_code& ec) {
  return Error("lookup " + std::string(host) + ": " + ec.message());
}

Error connectError(std::string_view target, const error_code& ec) {
  return Error("connect to " + std::string(target) + ": " + ec.message());
}

Error unknownSchemeError(std::string_view scheme) {
  return Error("proxy: unknown scheme: " + std::string(scheme));
}

Error invalidProxyError(std::string_view why) {
  return Error("proxy: invalid URL: " + std::string(why));
}

Error connectIoError(const error_code& ec) { return Error("proxy: CONNECT: " + ioText(ec)); }

Error connectAnswerError(std::string_view why) {
  return Error("proxy: invalid CONNECT answer: " + std::string(why));
}

Error connectRefusedError(int status, std::string_view reason) {
  std::string text = "proxy: CONNECT refused: " + std::to_string(status);
  if (!reason.empty()) text.append(" ").append(reason);
  return Error(std::move(text));
}

Error socksError(std::string_view target, std::string_view why) {
  return Error("socks connect " + std::string(target) + ": " + std::string(why));
}

// ---- The proxy address --------------------------------------------------------------------

// A proxy value without a scheme means an HTTP proxy, as common HTTP clients take it.
std::string withScheme(std::string_view proxy) {
  if (proxy.find("://") == std::string_view::npos) return "http://" + std::string(proxy);
  return std::string(proxy);
}

}  // namespace

// The texts it returns never quote the URL: it may hold a password.
Result<ProxyAddress> ParseProxy(std::string_view proxy) {
  const auto url = ParseUrl(withScheme(proxy));
  if (!url) return invalidProxyError("syntax error");
  ProxyAddress out;
  out.scheme = text::LowerAscii(url->scheme);
  std::uint16_t defaultPort = 0;
  if (out.scheme == "http") {
    defaultPort = 80;
  } else if (out.scheme == "socks5") {
    defaultPort = 1080;
  } else {
    return unknownSchemeError(url->scheme);
  }
  if (url->hostKind == HostKind::kIpvFuture) return invalidProxyError("bad host");
  out.host = url->decodedHost;
  if (out.host.empty()) return invalidProxyError("missing host");
  out.port = defaultPort;
  if (url->port && !url->port->empty()) {
    const auto port = ParsePort(*url->port);
    if (!port || *port == 0) return invalidProxyError("bad port");
    out.port = *port;
  }
  if (url->hasUserInfo) out.credentials = Credentials{url->user, url->password};
  return out;
}

namespace {

// ---- Dialing ------------------------------------------------------------------------------

// The resolver cannot abandon a lookup in progress (getaddrinfo runs to its end on a helper
// thread), so the caller waits on a timer that either the lookup's completion or the caller's
// cancellation wakes; a cancelled lookup finishes later into shared state nobody reads.
asio::awaitable<std::variant<tcp::resolver::results_type, error_code>> resolve(
    const std::string& host, std::uint16_t port) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex)
        : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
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
        lookup->wake.cancel();
      }));
  if (!lookup->ec) co_await lookup->wake.async_wait(kUseTuple);
  if (!lookup->ec) {
    resolver.cancel();
    co_return error_code(asio::error::operation_aborted);
  }
  if (*lookup->ec) co_return *lookup->ec;
  co_return std::move(lookup->results);
}

// localhost is always the loopback interface (IPv4 first, then IPv6), without asking the
// resolver: a lookup per connection would cost a thread hop and a read of /etc/hosts.
bool isLocalhost(std::string_view host) { return text::EqualFoldAscii(host, "localhost"); }

// Opens a socket for `endpoint` with `options` set before it connects.
error_code openSocket(tcp::socket& socket, const tcp::endpoint& endpoint,
                      const SocketOptions& options) {
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) return ec;
  if (options.keepAlive.count() > 0) {
    // TCP_KEEPIDLE and TCP_KEEPINTVL: the first probe after that long idle, then one per period.
    const int seconds = static_cast<int>(options.keepAlive.count());
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) {
      socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(seconds),
                        ec);
    }
    if (!ec) {
      socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(seconds),
                        ec);
    }
  }
  if (!ec && options.noDelay) socket.set_option(tcp::no_delay(true), ec);
  return ec;
}

// A non-blocking connect(2), then a wait for the socket to be writable and its error. On
// loopback the handshake is over as soon as connect(2) has returned, and a send(2) of nothing
// tells so (it fails with EAGAIN while the handshake is under way, and with the connection's
// error once it has failed): one system call where the wait and the error cost two. (Asio's own
// connect asks poll(2) once more whether the socket is writable after the wait said so.)
asio::awaitable<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& endpoint) {
  const auto failure = [] { return error_code(errno, boost::system::system_category()); };
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    co_return error_code();
  }
  if (errno != EINPROGRESS) co_return failure();
  if (::send(fd, nullptr, 0, MSG_NOSIGNAL) == 0) co_return error_code();
  if (errno != EAGAIN && errno != EWOULDBLOCK) co_return failure();
  std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, kUseTuple);
  if (ec) co_return ec;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  co_return error_code(error, boost::system::system_category());
}

// The addresses of `host` in the order they are tried, or the lookup's failure.
asio::awaitable<std::variant<std::vector<tcp::endpoint>, error_code>> addressesOf(
    const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  if (const auto ip = parseIp(host)) {
    endpoints.emplace_back(*ip, port);
  } else if (isLocalhost(host)) {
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

// Tries each address of host in turn; the failure names the last one.
asio::awaitable<std::variant<tcp::socket, ConnectFailure>> Connect(std::string host,
                                                                   std::uint16_t port,
                                                                   SocketOptions options) {
  auto endpoints = co_await addressesOf(host, port);
  if (auto* ec = std::get_if<error_code>(&endpoints)) co_return ConnectFailure{true, *ec};
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : std::get<0>(endpoints)) {
    tcp::socket socket(co_await asio::this_coro::executor);
    error_code ec = openSocket(socket, endpoint, options);
    if (!ec) ec = co_await connectSocket(socket, endpoint);
    if (!ec) co_return std::move(socket);
    last = ec;
    if (ec == asio::error::operation_aborted) break;
  }
  co_return ConnectFailure{false, last};
}

namespace {

asio::awaitable<Result<tcp::socket>> connectTcp(const std::string& host, std::uint16_t port,
                                                const SocketOptions& options) {
  auto connected = co_await Connect(host, port, options);
  if (auto* failure = std::get_if<ConnectFailure>(&connected)) {
    if (failure->lookup) co_return lookupError(host, failure->ec);
    co_return connectError(JoinHostPort(host, port), failure->ec);
  }
  co_return std::move(std::get<tcp::socket>(connected));
}

// Reads one answer through `parser` without taking any byte past its end: it peeks at what
// has arrived and then reads exactly the bytes the parser used.
template <typename Parser>
asio::awaitable<error_code> readAnswer(tcp::socket& socket, Parser& parser) {
  std::array<char, 1024> buf;
  for (;;) {
    auto [ec, n] =
        co_await socket.async_receive(asio::buffer(buf), tcp::socket::message_peek, kUseTuple);
    if (ec) co_return ec;
    const internal::Progress progress = parser.Feed(std::string_view(buf.data(), n));
    if (progress.consumed > 0) {
      auto [readEc, m] =
          co_await asio::async_read(socket, asio::buffer(buf.data(), progress.consumed), kUseTuple);
      if (readEc) co_return readEc;
    }
    if (progress.state != ParseState::kNeedMore) co_return error_code();
  }
}

// RFC 7231 section 4.3.6: the tunnel stands once the proxy answers 200.
asio::awaitable<Status> openConnectTunnel(tcp::socket& socket, const std::string& host,
                                          std::uint16_t port, const ProxyAddress& proxy) {
  const std::string request = internal::ConnectRequest(host, port, proxy.credentials);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kUseTuple); ec) {
    co_return connectIoError(ec);
  }
  internal::ConnectAnswerParser parser;
  if (const error_code ec = co_await readAnswer(socket, parser); ec) co_return connectIoError(ec);
  if (parser.State() == ParseState::kFailed) co_return connectAnswerError(parser.Failure());
  if (parser.StatusCode() != 200)
    co_return connectRefusedError(parser.StatusCode(), parser.Reason());
  co_return Ok();
}

asio::awaitable<Status> openSocks5Tunnel(tcp::socket& socket, const std::string& host,
                                         std::uint16_t port, const ProxyAddress& proxy) {
  const std::string target = JoinHostPort(host, port);
  const auto connectRequest = internal::Socks5ConnectRequest(host, port);
  if (!connectRequest) co_return socksError(target, "host name too long");
  std::optional<std::string> passwordRequest;
  if (proxy.credentials) {
    passwordRequest = internal::Socks5PasswordRequest(*proxy.credentials);
    if (!passwordRequest) co_return socksError(target, "user name or password too long");
  }

  // Method selection (RFC 1928 section 3), then user name and password (RFC 1929 section 2),
  // then CONNECT (RFC 1928 section 4); each answer arrives only after its request.
  std::array<unsigned char, 2> answer{};
  const std::string greeting = internal::Socks5Greeting(proxy.credentials.has_value());
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(greeting), kUseTuple); ec) {
    co_return socksError(target, ioText(ec));
  }
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(answer), kUseTuple); ec) {
    co_return socksError(target, ioText(ec));
  }
  if (answer[0] != 0x05) {
    co_return socksError(target, "unexpected protocol version " + std::to_string(answer[0]));
  }
  if (answer[1] == internal::kSocksNoAcceptable) {
    co_return socksError(target, "no acceptable authentication methods");
  }
  if (answer[1] == internal::kSocksPassword && passwordRequest) {
    if (auto [ec, n] =
            co_await asio::async_write(socket, asio::buffer(*passwordRequest), kUseTuple);
        ec) {
      co_return socksError(target, ioText(ec));
    }
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(answer), kUseTuple); ec) {
      co_return socksError(target, ioText(ec));
    }
    if (answer[0] != 0x01) {
      co_return socksError(target,
                           "unexpected authentication version " + std::to_string(answer[0]));
    }
    if (answer[1] != 0x00) co_return socksError(target, "user name and password rejected");
  } else if (answer[1] != internal::kSocksNoAuth) {
    co_return socksError(target, "unexpected authentication method " + std::to_string(answer[1]));
  }

  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*connectRequest), kUseTuple);
      ec) {
    co_return socksError(target, ioText(ec));
  }
  internal::Socks5ReplyParser parser;
  if (const error_code ec = co_await readAnswer(socket, parser); ec) {
    // A proxy may close right after a failure code without the rest of the reply.
    if (parser.Reply().value_or(0) != 0) {
      co_return socksError(target, internal::Socks5ReplyText(*parser.Reply()));
    }
    co_return socksError(target, ioText(ec));
  }
  if (parser.State() == ParseState::kFailed) co_return socksError(target, parser.Failure());
  if (*parser.Reply() != 0)
    co_return socksError(target, internal::Socks5ReplyText(*parser.Reply()));
  co_return Ok();
}

bool validHost(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(),
                      [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

asio::awaitable<Result<tcp::socket>> dial(std::string host, std::uint16_t port,
                                          std::optional<std::string> proxyText,
                                          SocketOptions options) {
  if (!validHost(host)) co_return invalidHostError(host);
  if (!proxyText) co_return co_await connectTcp(host, port, options);

  auto proxy = ParseProxy(*proxyText);
  if (!proxy) co_return std::move(proxy).error();
  auto socket = co_await connectTcp(proxy->host, proxy->port, options);
  if (!socket) co_return Error::Wrap("proxy: ", std::move(socket).error());
  if (Status tunnel = co_await OpenTunnel(*socket, host, port, *proxy); !tunnel) {
    co_return std::move(tunnel).error();
  }
  co_return std::move(*socket);
}

}  // namespace

GetEnv ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host,
                                    std::uint16_t port, const GetEnv& getenv) {
  const std::string s = text::LowerAscii(scheme);
  std::optional<std::string> proxy;
  if (s == "wss" || s == "https") {
    proxy = firstSet(getenv, {"HTTPS_PROXY", "https_proxy"});
  } else if (s == "ws" || s == "http") {
    proxy = firstSet(getenv, {"HTTP_PROXY", "http_proxy"});
  }
  if (!proxy) return std::nullopt;

  const std::string name = text::LowerAscii(stripBrackets(host));
  const auto ip = parseIp(name);
  if (isLoopback(name, ip)) return std::nullopt;
  if (const auto noProxy = firstSet(getenv, {"NO_PROXY", "no_proxy"})) {
    std::string_view list = *noProxy;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string entry = text::LowerAscii(trim(list.substr(0, comma)));
      if (!entry.empty() && entryMatches(entry, name, ip, port)) return std::nullopt;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return withScheme(*proxy);
}

asio::awaitable<Status> OpenTunnel(tcp::socket& socket, std::string host, std::uint16_t port,
                                   const ProxyAddress& proxy) {
  host = std::string(stripBrackets(host));
  // Kept out of a conditional expression: g++ 12 miscompiles co_await inside one.
  std::optional<Status> tunnel;
  if (proxy.scheme == "http") {
    tunnel = co_await openConnectTunnel(socket, host, port, proxy);
  } else {
    tunnel = co_await openSocks5Tunnel(socket, host, port, proxy);
  }
  co_return std::move(*tunnel);
}

asio::awaitable<Result<tcp::socket>> DialTcp(std::string host, std::uint16_t port,
                                             std::optional<std::string> proxy,
                                             SocketOptions options) {
  host = std::string(stripBrackets(host));
  const std::string target = JoinHostPort(host, port);
  std::optional<Error> failure;
  try {
    co_return co_await dial(std::move(host), port, std::move(proxy), options);
  } catch (const boost::system::system_error& e) {
    // A step started after the caller's cancellation throws instead of starting.
    failure = connectError(target, e.code());
  } catch (const std::exception& e) {
    failure = Error("connect to " + target + ": " + e.what());
  }
  co_return std::move(*failure);
}

}  // namespace dramlet::net
