// Which proxy a connection goes through: the choice from the environment, as common HTTP
// clients make it (HTTP_PROXY, HTTPS_PROXY, NO_PROXY), as the proxy's address. Credentials from
// a proxy URL never appear in any error text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/internal/proxy_wire.h"

namespace dramlet::net {

// Reads one environment variable; nullopt when unset.
using GetEnv = std::function<std::optional<std::string>(std::string_view name)>;
GetEnv ProcessEnv();
// The proxy variables ProxyFor reads, as they are now: read once, for a caller that makes many
// connections (later changes to the environment are not seen).
GetEnv ProxyEnvNow();

// A proxy, as the environment names it; credentials are never part of an error text.
struct ProxyAddress {
  std::string scheme;  // lower case: "http" or "socks5"
  std::string host;
  std::uint16_t port = 0;  // 80 or 1080 when the URL names none
  std::optional<internal::Credentials> credentials;
};

// The proxy for a connection of `scheme` ("ws"/"http" use HTTP_PROXY then http_proxy;
// "wss"/"https" use HTTPS_PROXY then https_proxy) to `host` (without port or brackets) and
// `port`, or nullopt for a direct connection: when unset or empty, when NO_PROXY (then no_proxy)
// exempts the host, and always for a loopback host (IsLoopbackHost). The first variable set and
// not empty wins; a value without a scheme names an HTTP proxy. NO_PROXY is a comma-separated
// list of "*", domain names ("example.com" and ".example.com" match sub.example.com; the first
// also example.com itself), IP addresses and CIDR ranges; a name or address may carry ":port" to
// match only that port. A proxy URL that will not do fails, of kind kProxy: "proxy: unknown
// scheme: <scheme>", "proxy: invalid URL: <why>" (never quoting the URL, which may hold a
// password).
Result<std::optional<ProxyAddress>> ProxyFor(std::string_view scheme, std::string_view host,
                                             std::uint16_t port, const GetEnv& getenv);

// Reads a proxy variable's value (without a scheme: an HTTP proxy), with the failures above.
Result<ProxyAddress> ParseProxy(std::string_view proxy);

}  // namespace dramlet::net
