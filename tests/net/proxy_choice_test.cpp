/*
 * Checks ProxyFor, which decides from the target's scheme, host and port and from environment
 * variables whether a connection goes through a proxy. The environment is faked: a map is wrapped
 * as a GetEnv lookup, so the process's real variables play no part. A shared helper flattens the
 * two-level result into one optional string, which lets each table row compare against a single
 * value. The tests cover the choice of variable, the loopback exemption, the matching of NO_PROXY
 * entries and the precedence between the two spellings of that variable.
 */
#include "net/proxy_choice.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/address.h"

namespace dramlet::net {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The map is copied into the closure, so the returned lookup stays valid after the caller's map is
// gone. A missing name gives nullopt while a variable set to "" gives an empty string; the rows
// with empty values depend on that difference.
GetEnv fromMap(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    // std::less<> in Env makes this lookup transparent, so the string_view is compared directly
    // without building a std::string.
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

const std::optional<std::string> kNone;

// The proxy chosen, written back as "scheme://[user:password@]host:port", or the failure's text.
std::optional<std::string> chosen(std::string_view scheme, std::string_view host,
                                  std::uint16_t port, const GetEnv& env) {
  // The result has two levels: the outer one holds a failure, the inner one is empty when the
  // connection should go direct. The outer level must be tested first, because reading the inner
  // one of a failed result is not allowed.
  const auto proxy = ProxyFor(scheme, host, port, env);
  if (!proxy) return "error: " + proxy.error().Text();
  if (!*proxy) return std::nullopt;
  const ProxyAddress& p = **proxy;
  std::string out = p.scheme + "://";
  if (p.credentials) out += p.credentials->user + ":" + p.credentials->password + "@";
  // JoinHostPort is also what would put brackets around an IPv6 proxy host, so expected texts use
  // the bracketed form.
  return out + JoinHostPort(p.host, p.port);
}

TEST(ProxyFor, PicksTheVariableOfTheScheme) {
  struct Case {
    const char* name;
    Env env;
    std::string scheme;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"nothing set", {}, "wss", kNone},
      {"wss upper", {{"HTTPS_PROXY", "http://p:1"}}, "wss", "http://p:1"},
      {"wss lower", {{"https_proxy", "http://p:2"}}, "wss", "http://p:2"},
      {"upper first",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}},
       "wss",
       "http://up:1"},
      {"empty upper falls to lower",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:2"}},
       "wss",
       "http://low:2"},
      {"empty means none", {{"HTTPS_PROXY", ""}, {"https_proxy", ""}}, "wss", kNone},
      {"https like wss", {{"HTTPS_PROXY", "http://p:1"}}, "https", "http://p:1"},
      {"wss ignores HTTP_PROXY",
       {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:2"}},
       "wss",
       kNone},
      {"ws upper",
       {{"HTTP_PROXY", "http://p:3"}, {"http_proxy", "http://p:4"}},
       "ws",
       "http://p:3"},
      {"ws lower", {{"http_proxy", "socks5://p:4"}}, "ws", "socks5://p:4"},
      {"http like ws", {{"HTTP_PROXY", "http://p:3"}}, "http", "http://p:3"},
      {"ws ignores HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, "ws", kNone},
      {"scheme case", {{"HTTPS_PROXY", "http://p:1"}}, "WSS", "http://p:1"},
      {"no scheme means http",
       {{"HTTPS_PROXY", "proxy.corp:3128"}},
       "wss",
       "http://proxy.corp:3128"},
      {"credentials kept",
       {{"HTTPS_PROXY", "u:p@proxy.corp:3128"}},
       "wss",
       "http://u:p@proxy.corp:3128"},
      {"other scheme refused",
       {{"HTTPS_PROXY", "socks4://p:1"}},
       "wss",
       "error: proxy: unknown scheme: socks4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(c.scheme, "sim.example.com", 443, fromMap(c.env)), c.want);
  }
}

TEST(ProxyFor, NeverProxiesLoopback) {
  // NO_PROXY names an unrelated host on purpose: a direct connection below can then come only from
  // the loopback rule and not from a list match.
  const Env env = {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.example"}};
  for (const char* host : {"localhost", "LocalHost", "sim.localhost", "127.0.0.1", "127.9.8.7",
                           "::1", "[::1]", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(chosen("wss", host, 443, fromMap(env)), kNone);
  }
  for (const char* host : {"localhost.example.com", "mylocalhost", "128.0.0.1", "::2"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(chosen("wss", host, 443, fromMap(env)), "http://p:1");
  }
}

TEST(ProxyFor, HonoursNoProxy) {
  struct Case {
    std::string noProxy;
    std::string host;
    std::uint16_t port;
    // False when an entry of noProxy matches and the connection must go direct.
    bool proxied;
  };
  const Case cases[] = {
      {"*", "sim.example.com", 443, false},
      {"example.com", "example.com", 443, false},
      {"example.com", "sim.example.com", 443, false},
      {"example.com", "badexample.com", 443, true},
      {"example.com", "example.com.evil", 443, true},
      {".example.com", "sim.example.com", 443, false},
      {".example.com", "example.com", 443, true},
      {"*.example.com", "a.b.example.com", 443, false},
      {"EXAMPLE.com", "Sim.Example.COM", 443, false},
      {"other.org, example.com ,x", "sim.example.com", 443, false},
      {"other.org,,", "sim.example.com", 443, true},
      {"example.com:8443", "sim.example.com", 8443, false},
      {"example.com:8443", "sim.example.com", 443, true},
      {"10.0.0.0/8", "10.20.30.40", 443, false},
      {"10.0.0.0/8", "11.0.0.1", 443, true},
      {"10.0.0.0/8", "ten.example.com", 443, true},
      {"192.168.1.0/25", "192.168.1.127", 443, false},
      {"192.168.1.0/25", "192.168.1.128", 443, true},
      {"0.0.0.0/0", "203.0.113.9", 443, false},
      {"2001:db8::/32", "2001:db8:1::5", 443, false},
      {"2001:db8::/32", "2001:db9::5", 443, true},
      {"2001:db8::/32", "10.0.0.1", 443, true},
      {"192.0.2.7", "192.0.2.7", 443, false},
      {"192.0.2.7", "192.0.2.8", 443, true},
      {"192.0.2.7:443", "192.0.2.7", 443, false},
      {"192.0.2.7:443", "192.0.2.7", 8443, true},
      {"2001:db8::1", "[2001:db8::1]", 443, false},
      {"[2001:db8::1]:443", "2001:db8::1", 443, false},
      {"[2001:db8::1]:443", "2001:db8::1", 80, true},
      {"192.0.2.7", "host.example.com", 443, true},
      {"example.com", "192.0.2.7", 443, true},
      {"10.0.0.0/99", "10.0.0.1", 443, true},
      {"example.com:x", "example.com", 443, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy + " / " + c.host + ":" + std::to_string(c.port));
    const Env env = {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", c.noProxy}};
    EXPECT_EQ(chosen("wss", c.host, c.port, fromMap(env)).has_value(), c.proxied);
  }
}

TEST(ProxyFor, ReadsNoProxyUpperCaseFirst) {
  const Env lowerOnly = {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}};
  EXPECT_EQ(chosen("wss", "example.com", 443, fromMap(lowerOnly)), kNone);
  // With both spellings set, only NO_PROXY counts. The lists are not merged, so example.com in
  // no_proxy has no effect here.
  const Env both = {
      {"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}};
  EXPECT_EQ(chosen("wss", "example.com", 443, fromMap(both)), "http://p:1");
}

}  // namespace
}  // namespace dramlet::net
