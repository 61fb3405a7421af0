/*
 * Decides from environment variables whether a connection goes direct or through a proxy, and
 * turns the proxy's URL into an address with optional credentials. ProxyFor settles the cases that
 * need no variable first, then takes the proxy value for the scheme, tests the host against the
 * exemption list, and parses the URL last. It reads variables only through the GetEnv it is
 * handed, so the same decision runs on the live environment or on a snapshot of it.
 */
#include "net/proxy_choice.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/address.h"
#include "net/internal/ip.h"
#include "net/loopback.h"

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using internal::Credentials;
using internal::ParseIp;

// The first variable of `names` that is set and not empty.
std::optional<std::string> firstSet(const GetEnv& getenv,
                                    std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (auto v = getenv(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

bool inRange(const asio::ip::address& ip, std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  const auto net = ParseIp(cidr.substr(0, slash));
  // The prefix length is a small decimal number like a port, so the port parser reads it; the
  // upper bound is checked below, once the address size is known.
  const auto bits = ParsePort(cidr.substr(slash + 1));
  // An IPv4 and an IPv6 address have different byte counts, so the families must agree before the
  // bytes are compared.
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
  // `entry` must not be empty, since front() is called on it below, and both it and `host` must be
  // lower case; ProxyFor sees to both.
  if (entry == "*") return true;
  // Tested before any colon is looked at, because an IPv6 range holds colons of its own. A host
  // that is a name is in no range.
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
  // Parsed values are compared, so different spellings of one IPv6 address match. An address entry
  // never matches a host given by name.
  if (const auto entryIp = ParseIp(name)) return ip && *ip == *entryIp;
  if (ip || name.empty()) return false;
  // "*.example.com" becomes ".example.com", which matches subdomains only.
  if (name.substr(0, 2) == "*.") name.remove_prefix(1);
  if (name.front() == '.') return host.size() > name.size() && host.ends_with(name);
  // The character before the suffix must be a dot: for "example.com" and host "notexample.com" it
  // is index 14 - 11 - 1 = 2, a 't', so the host is not exempt.
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

Error unknownSchemeError(std::string_view scheme) {
  return Error(ErrorKind::kProxy, "proxy: unknown scheme: " + std::string(scheme));
}

Error invalidProxyError(std::string_view why) {
  return Error(ErrorKind::kProxy, "proxy: invalid URL: " + std::string(why));
}

// A proxy value without a scheme means an HTTP proxy, as common HTTP clients take it.
std::string withScheme(std::string_view proxy) {
  // Without the prefix, "proxy.example:3128" would read as a URL whose scheme is "proxy.example".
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
  // A URL that ends in a bare colon keeps the scheme's default port; an explicit 0 is refused.
  if (url->port && !url->port->empty()) {
    const auto port = ParsePort(*url->port);
    if (!port || *port == 0) return invalidProxyError("bad port");
    out.port = *port;
  }
  if (url->hasUserInfo) out.credentials = Credentials{url->user, url->password};
  return out;
}

// No proxy: a direct connection.
const Result<std::optional<ProxyAddress>> kDirect{std::optional<ProxyAddress>()};

// The snapshot answers only for the six names below. Their views point at string literals, so they
// outlive the vector, and copies of the returned function share one list that is not changed after
// this call.
GetEnv ProxyEnvNow() {
  auto set = std::make_shared<std::vector<std::pair<std::string_view, std::string>>>();
  for (const std::string_view name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    // The value is copied, as a later change to the environment may invalidate the pointer. A
    // variable set to "" is kept and left for firstSet to skip.
    if (const char* value = std::getenv(std::string(name).c_str())) set->emplace_back(name, value);
  }
  return [set = std::move(set)](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, value] : *set) {
      if (n == name) return value;
    }
    return std::nullopt;
  };
}

GetEnv ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in a null byte, which getenv requires, hence the temporary string.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<std::optional<ProxyAddress>> ProxyFor(std::string_view scheme, std::string_view host,
                                             std::uint16_t port, const GetEnv& getenv) {
  const std::string s = text::LowerAscii(scheme);
  const bool secure = s == "wss" || s == "https";
  if (!secure && s != "ws" && s != "http") return kDirect;
  host = StripBrackets(host);
  // Loopback is never proxied: known before any variable is read.
  if (IsLoopbackHost(host)) return kDirect;
  const std::optional<std::string> proxy = secure ? firstSet(getenv, {"HTTPS_PROXY", "https_proxy"})
                                                  : firstSet(getenv, {"HTTP_PROXY", "http_proxy"});
  if (!proxy) return kDirect;
  if (const auto noProxy = firstSet(getenv, {"NO_PROXY", "no_proxy"})) {
    const std::string name = text::LowerAscii(host);
    const auto ip = ParseIp(name);
    std::string_view list = *noProxy;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string entry = text::LowerAscii(text::TrimBlanks(list.substr(0, comma)));
      if (!entry.empty() && entryMatches(entry, name, ip, port)) return kDirect;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  // Parsed only now, so a malformed proxy URL does not fail a connection that is exempt from the
  // proxy.
  auto address = ParseProxy(*proxy);
  if (!address) return std::move(address).error();
  return std::optional<ProxyAddress>(std::move(*address));
}

}  // namespace dramlet::net
