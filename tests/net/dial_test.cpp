// The dial: the layers put together as the environment's proxy choice says, the steps it
// reports, and cancellation as the time-out of the step under way.
#include "net/dial.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "peers.h"

namespace dramlet::net {
namespace {

using namespace std::string_literals;
using namespace testing;

using Env = std::map<std::string, std::string, std::less<>>;

GetEnv fromMap(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::string local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// What a dial ended with.
struct Dialing {
  ErrorKind kind = ErrorKind::kOther;
  std::string error;
  std::string echoed;  // what a round trip of "ping" over the connection gave back
  std::vector<DialStep> steps;
  std::optional<ProxyAddress> forwardProxy;
};

asio::awaitable<Dialing> dialAndTalk(DialTarget target) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Dialing out;
  target.onStep = [&out](DialStep step) { out.steps.push_back(step); };
  auto dialed = co_await Dial(std::move(target));
  if (!dialed) {
    out.kind = dialed.error().Kind();
    out.error = dialed.error().Text();
    co_return out;
  }
  out.forwardProxy = dialed->forwardProxy;
  Transport& t = *dialed->transport;
  const std::string ping = "ping";
  if ((co_await t.Write(asio::buffer(ping), {})).ec) co_return out;
  std::string buffer(16, '\0');
  while (out.echoed.size() < ping.size()) {
    const IoResult r = co_await t.ReadSome(asio::buffer(buffer), {});
    if (r.ec) break;
    out.echoed.append(buffer.data(), r.bytes);
  }
  co_return out;
}

Dialing dial(asio::io_context& io, DialTarget target,
             std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt) {
  auto out = RunFor(io, dialAndTalk(std::move(target)), 5s, cancelAfter);
  if (!out) {
    ADD_FAILURE() << "the dial did not end in time";
    return {};
  }
  return *out;
}

DialTarget plain(std::string host, std::uint16_t port, Env env = {}) {
  DialTarget t;
  t.host = std::move(host);
  t.port = port;
  t.getenv = fromMap(std::move(env));
  return t;
}

// A CONNECT proxy that records the request head, says 200, then echoes.
Script connectProxy(std::string* request) {
  return [request](tcp::socket s) -> asio::awaitable<void> {
    *request = co_await ReadHead(s);
    co_await Write(s, "HTTP/1.1 200 OK\r\n\r\n");
    co_await Echo(s);
  };
}

// A SOCKS5 proxy without authentication that records what it hears, then echoes.
Script socksProxy(std::string* heard, std::size_t connectRequestSize) {
  return [heard, connectRequestSize](tcp::socket s) -> asio::awaitable<void> {
    *heard = co_await ReadExactly(s, 3);
    co_await Write(s, "\x05\x00"s);
    *heard += co_await ReadExactly(s, connectRequestSize);
    co_await Write(s, "\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39"s);
    co_await Echo(s);
  };
}

TEST(Dial, GoesThroughTheProxyTheEnvironmentNames) {
  struct Case {
    const char* name;
    std::string host;
    bool forwardPlain;
    std::string proxyScheme;  // "" direct, "http", "socks5", "echo" (an HTTP proxy that echoes)
    std::string userinfo;
    std::string heard;  // by the proxy
    bool forwarded;
  };
  const Case cases[] = {
      {"direct", "127.0.0.1", false, "", "", "", false},
      {"CONNECT tunnel", "sim.example.com", false, "http", "",
       "CONNECT sim.example.com:8080 HTTP/1.1\r\nHost: sim.example.com:8080\r\n\r\n", false},
      {"IPv6 literal in brackets", "[2001:db8::1]", false, "http", "",
       "CONNECT [2001:db8::1]:8080 HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", false},
      {"forwarded to an HTTP proxy without a tunnel", "sim.example.com", true, "echo", "u:p@", "",
       true},
      {"SOCKS5 tunnels even when forwarding", "sim.example.com", true, "socks5", "",
       "\x05\x01\x00"s + "\x05\x01\x00\x03\x0fsim.example.com\x1f\x90"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::string heard;
    std::uint16_t port = 0;
    Env env;
    if (c.proxyScheme.empty()) {
      port = ServeEcho(io);
    } else {
      std::uint16_t proxyPort = 0;
      std::string scheme = c.proxyScheme;
      if (scheme == "http") proxyPort = Serve(io, connectProxy(&heard));
      if (scheme == "socks5") proxyPort = Serve(io, socksProxy(&heard, 22));
      if (scheme == "echo") {
        proxyPort = ServeEcho(io);
        scheme = "http";
      }
      env["HTTP_PROXY"] = scheme + "://" + c.userinfo + local(proxyPort);
      port = 8080;
    }
    DialTarget target = plain(c.host, port, env);
    target.forwardPlain = c.forwardPlain;
    const Dialing d = dial(io, std::move(target));
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.echoed, "ping");
    EXPECT_EQ(d.steps, std::vector<DialStep>{DialStep::kConnect});
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(d.forwardProxy.has_value(), c.forwarded);
    if (d.forwardProxy) {
      ASSERT_TRUE(d.forwardProxy->credentials.has_value());
      EXPECT_EQ(d.forwardProxy->credentials->user, "u");
      EXPECT_EQ(d.forwardProxy->credentials->password, "p");
    }
  }
}

TEST(Dial, ReportsProxyFailuresWithoutCredentials) {
  const std::uint16_t closed = FreePort();
  struct Case {
    std::string proxy;
    ErrorKind kind;
    std::string error;
  };
  const Case cases[] = {
      {"https://u:secret@127.0.0.1:1", ErrorKind::kProxy, "proxy: unknown scheme: https"},
      {"socks4://u:secret@127.0.0.1:1", ErrorKind::kProxy, "proxy: unknown scheme: socks4"},
      {"SOCKS5H://127.0.0.1:1", ErrorKind::kProxy, "proxy: unknown scheme: SOCKS5H"},
      {"http://u:secret@[::1", ErrorKind::kProxy, "proxy: invalid URL: syntax error"},
      {"http://u:secret@:3128", ErrorKind::kProxy, "proxy: invalid URL: missing host"},
      {"http://u:secret@127.0.0.1:99999", ErrorKind::kProxy, "proxy: invalid URL: bad port"},
      {"http://u:secret@" + local(closed), ErrorKind::kProxy,
       "proxyconnect tcp " + local(closed) + ": connection refused"},
      {"socks5://u:secret@" + local(closed), ErrorKind::kProxy,
       "proxyconnect tcp " + local(closed) + ": connection refused"},
      {"u:secret@" + local(closed), ErrorKind::kProxy,
       "proxyconnect tcp " + local(closed) + ": connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    asio::io_context io;
    DialTarget target = plain("sim.example.com", 443, {{"HTTPS_PROXY", c.proxy}});
    target.tls = true;
    const Dialing d = dial(io, std::move(target));
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.kind, c.kind);
  }
}

TEST(Dial, RefusesHostsThatWouldBreakARequest) {
  for (const std::string& host : {""s, "a b\r\nX: y"s}) {
    SCOPED_TRACE(host);
    asio::io_context io;
    const Dialing d = dial(io, plain(host, 443, {{"HTTP_PROXY", "http://127.0.0.1:1"}}));
    EXPECT_EQ(d.error, "invalid host \"" + (host.empty() ? "" : "a b\\r\\nX: y"s) + "\"");
    EXPECT_TRUE(d.steps.empty());
  }
}

// A peer that takes the connection and falls silent: only the caller's cancellation ends the
// dial, with the time-out of the step it was in.
TEST(Dial, CancellationEndsTheStepUnderWayAsItsTimeOut) {
  struct Step {
    std::size_t read = 0;
    std::string write;
  };
  struct Case {
    const char* name;
    std::string proxyScheme;  // "" direct
    bool tls;
    std::vector<Step> steps;  // before falling silent
    std::string error;        // "P" stands for the peer's address
    std::vector<DialStep> seen;
  };
  const Case cases[] = {
      {"waiting for the CONNECT answer",
       "http",
       false,
       {},
       "proxyconnect tcp P: i/o timeout",
       {DialStep::kConnect}},
      {"waiting for the SOCKS5 method",
       "socks5",
       false,
       {},
       "proxyconnect tcp P: i/o timeout",
       {DialStep::kConnect}},
      {"waiting for the SOCKS5 reply",
       "socks5",
       false,
       {{3, ""}, {0, "\x05\x00"s}},
       "proxyconnect tcp P: i/o timeout",
       {DialStep::kConnect}},
      {"waiting for the TLS handshake",
       "",
       true,
       {},
       "TLS handshake timeout",
       {DialStep::kConnect, DialStep::kTls}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto steps = c.steps;
    const std::uint16_t port = Serve(io, [steps](tcp::socket s) -> asio::awaitable<void> {
      for (const Step& step : steps) {
        if (step.read > 0) {
          co_await ReadExactly(s, step.read);
        } else {
          co_await Write(s, step.write);
        }
      }
      co_await Hold(s);
    });
    Env env;
    if (!c.proxyScheme.empty()) env["HTTP_PROXY"] = c.proxyScheme + "://" + local(port);
    DialTarget target = plain(c.proxyScheme.empty() ? "127.0.0.1" : "sim.example.com",
                              c.proxyScheme.empty() ? port : 443, env);
    target.tls = c.tls;
    const Dialing d = dial(io, std::move(target), 50ms);
    std::string error = c.error;
    if (const auto at = error.find(" P:"); at != std::string::npos) {
      error.replace(at + 1, 1, local(port));
    }
    EXPECT_EQ(d.error, error);
    EXPECT_EQ(d.kind, ErrorKind::kTimeout);
    EXPECT_EQ(d.steps, c.seen);
  }
}

}  // namespace
}  // namespace dramlet::net
