// Which proxy a connection goes through: the choice from the environment, as common HTTP
// clients make it (HTTP_PROXY, HTTPS_PROXY, NO_PROXY), and the proxy URL taken apart.
// Credentials from a proxy URL never appear in any error text.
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

// The proxy URL text for a connection of `scheme` ("ws"/"http" use HTTP_PROXY then
// http_proxy; "wss"/"https" use HTTPS_PROXY then https_proxy) to `host` (without port) and
// `port`, or nullopt for a direct connection: when unset or empty, when NO_PROXY (then
// no_proxy) exempts the host, and always for localhost, *.localhost and loopback addresses.
// The first variable set and not empty wins. A value without a scheme is returned with
// "http://" in front. NO_PROXY is a comma-separated list of "*", domain names ("example.com"
// and ".example.com" match sub.example.com; the first also example.com itself), IP addresses
// and CIDR ranges; a name or address may carry ":port" to match only that port.
std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host,
                                    std::uint16_t port, const GetEnv& getenv);

// A proxy URL taken apart; credentials are never part of an error text.
struct ProxyAddress {
  std::string scheme;  // lower case: "http" or "socks5"
  std::string host;
  std::uint16_t port = 0;  // 80 or 1080 when the URL names none
  std::optional<internal::Credentials> credentials;
};

// Parses a proxy URL as ProxyFor returns it. Failures, of kind kProxy: "proxy: unknown scheme:
// <scheme>", "proxy: invalid URL: <why>".
Result<ProxyAddress> ParseProxy(std::string_view proxy);

}  // namespace dramlet::net
