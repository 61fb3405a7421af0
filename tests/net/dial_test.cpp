// DialTcp against peers written in the test: direct connections, and proxies that answer
// the way real ones do, in pieces, wrongly, or not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/proxy.h"
#include "peers.h"

namespace dramlet::net {
namespace {

using namespace std::string_literals;
using namespace testing;

// What a dial ended with: the error text, or the bytes a round trip through the tunnel gave
// back (after `early` bytes that the peer sent first).
struct Outcome {
  std::string error;
  std::string tunnel;
};

asio::awaitable<Outcome> dialAndTalk(std::string host, std::uint16_t port,
                                     std::optional<std::string> proxy, std::size_t early = 0) {
  auto socket = co_await DialTcp(host, port, proxy);
  if (!socket) co_return Outcome{socket.error().Text(), ""};
  std::string got = co_await ReadExactly(*socket, early);
  got += co_await RoundTrip(*socket, "ping");
  co_return Outcome{"", got};
}

Outcome dial(asio::io_context& io, std::string host, std::uint16_t port,
             std::optional<std::string> proxy, std::size_t early = 0) {
  auto out = RunFor(io, dialAndTalk(std::move(host), port, std::move(proxy), early));
  if (!out) {
    ADD_FAILURE() << "the dial did not end in time";
    return {"(timed out)", ""};
  }
  return *out;
}

std::string local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(DialTcp, ConnectsDirectly) {
  asio::io_context io;
  const std::uint16_t v4 = ServeEcho(io, "127.0.0.1");
  EXPECT_EQ(dial(io, "127.0.0.1", v4, std::nullopt).tunnel, "ping");
  // A name tries each of its addresses until one answers.
  EXPECT_EQ(dial(io, "localhost", v4, std::nullopt).tunnel, "ping");
  if (HaveIpv6Loopback()) {
    const std::uint16_t v6 = ServeEcho(io, "::1");
    EXPECT_EQ(dial(io, "::1", v6, std::nullopt).tunnel, "ping");
    EXPECT_EQ(dial(io, "[::1]", v6, std::nullopt).tunnel, "ping");
  }
}

TEST(DialTcp, ReportsDirectFailures) {
  asio::io_context io;
  const std::uint16_t closed = FreePort();
  EXPECT_EQ(dial(io, "127.0.0.1", closed, std::nullopt).error,
            "connect to " + local(closed) + ": Connection refused");
  EXPECT_EQ(dial(io, "", 443, std::nullopt).error, R"(invalid host "")");
  EXPECT_EQ(dial(io, "a b\r\nX: y", 443, "http://127.0.0.1:1").error,
            R"(invalid host "a b\r\nX: y")");
}

// A CONNECT proxy that records the request head, answers with `pieces`, then echoes.
Script connectProxy(std::string* request, std::vector<std::string> pieces) {
  return [request, pieces](tcp::socket s) -> asio::awaitable<void> {
    *request = co_await ReadHead(s);
    co_await WritePieces(s, pieces);
    co_await Echo(s);
  };
}

TEST(DialTcp, OpensAConnectTunnel) {
  struct Case {
    const char* name;
    const char* proxyHost;  // where the fake proxy listens
    std::string userinfo;   // as written in the proxy URL
    std::string authorization;
    std::vector<std::string> answer;
    std::size_t early;  // tunnel bytes sent with the answer
    std::string target;
  };
  const Case cases[] = {
      {"tinyproxy's answer",
       "127.0.0.1",
       "",
       "",
       {"HTTP/1.0 200 Connection established\r\n\r\n"},
       0,
       "sim.example.com"},
      {"basic auth, percent-decoded",
       "127.0.0.1",
       "us%20er:p%40ss%3Aw@",
       "Proxy-Authorization: Basic dXMgZXI6cEBzczp3\r\n",
       {"HTTP/1.1 200 OK\r\nProxy-Agent: fake\r\n\r\n"},
       0,
       "sim.example.com"},
      {"user without password",
       "127.0.0.1",
       "alice@",
       "Proxy-Authorization: Basic YWxpY2U6\r\n",
       {"HTTP/1.1 200 OK\r\n\r\n"},
       0,
       "sim.example.com"},
      {"answer in tiny pieces",
       "127.0.0.1",
       "",
       "",
       {"H", "TTP/1.1 2", "00 OK\r", "\n", "Via: x\r\n\r", "\n"},
       0,
       "10.0.0.1"},
      {"tunnel bytes right after the head",
       "127.0.0.1",
       "",
       "",
       {"HTTP/1.1 200 OK\r\n\r\nEARLY"},
       5,
       "2001:db8::1"},
      {"proxy on ipv6", "::1", "", "", {"HTTP/1.1 200 OK\r\n\r\n"}, 0, "sim.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.proxyHost) == "::1" && !HaveIpv6Loopback()) continue;
    asio::io_context io;
    std::string request;
    const std::uint16_t port = Serve(io, connectProxy(&request, c.answer), c.proxyHost);
    const std::string host = std::string(c.proxyHost) == "::1" ? "[::1]" : c.proxyHost;
    const Outcome o = dial(io, c.target, 8443,
                           "http://" + c.userinfo + host + ":" + std::to_string(port), c.early);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.tunnel, c.early ? "EARLYping" : "ping");
    const std::string target =
        c.target.find(':') != std::string::npos ? "[" + c.target + "]:8443" : c.target + ":8443";
    EXPECT_EQ(request, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                           c.authorization + "\r\n");
  }
}

TEST(DialTcp, FailsOnAnyConnectAnswerBut200) {
  const std::string html = "<html><head><title>Error</title></head><body>nope</body></html>";
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"no credentials",
       "HTTP/1.0 407 Proxy Authentication Required\r\nServer: tinyproxy/1.11.1\r\n"
       "Content-Type: text/html\r\nProxy-Authenticate: Basic realm=\"Proxy\"\r\n"
       "Connection: close\r\n\r\n" +
           html,
       "proxy: CONNECT refused: 407 Proxy Authentication Required"},
      {"wrong credentials", "HTTP/1.0 401 Unauthorized\r\nContent-Type: text/html\r\n\r\n" + html,
       "proxy: CONNECT refused: 401 Unauthorized"},
      {"port not allowed",
       "HTTP/1.0 403 Access violation\r\nContent-Type: text/html\r\n\r\n" + html,
       "proxy: CONNECT refused: 403 Access violation"},
      {"other success code", "HTTP/1.1 204 No Content\r\n\r\n",
       "proxy: CONNECT refused: 204 No Content"},
      {"no reason", "HTTP/1.1 502\r\n\r\n", "proxy: CONNECT refused: 502"},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n",
       "proxy: invalid CONNECT answer: malformed status line"},
      {"head too large", "HTTP/1.1 200 OK\r\nX: " + std::string(10000, 'a') + "\r\n\r\n",
       "proxy: invalid CONNECT answer: answer head too large"},
      {"closed mid-head", "HTTP/1.1 200 OK\r\n", "proxy: CONNECT: connection closed by the proxy"},
      {"closed without answer", "", "proxy: CONNECT: connection closed by the proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const std::uint16_t port =
        Serve(io, [answer = c.answer](tcp::socket s) -> asio::awaitable<void> {
          co_await ReadHead(s);
          co_await Write(s, answer);
        });
    const Outcome o = dial(io, "sim.example.com", 443,
                           "http://secret-user:secret-pass@127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(DialTcp, ReportsProxyAddressFailuresWithoutCredentials) {
  const std::uint16_t closed = FreePort();
  struct Case {
    std::string proxy;
    std::string error;
  };
  const Case cases[] = {
      {"https://u:secret@127.0.0.1:1", "proxy: unknown scheme: https"},
      {"socks4://u:secret@127.0.0.1:1", "proxy: unknown scheme: socks4"},
      {"SOCKS5H://127.0.0.1:1", "proxy: unknown scheme: SOCKS5H"},
      {"http://u:secret@[::1", "proxy: invalid URL: syntax error"},
      {"http://u:secret@:3128", "proxy: invalid URL: missing host"},
      {"http://u:secret@127.0.0.1:99999", "proxy: invalid URL: bad port"},
      {"http://u:secret@127.0.0.1:" + std::to_string(closed),
       "proxy: connect to " + local(closed) + ": Connection refused"},
      {"socks5://u:secret@127.0.0.1:" + std::to_string(closed),
       "proxy: connect to " + local(closed) + ": Connection refused"},
      {"u:secret@127.0.0.1:" + std::to_string(closed),
       "proxy: connect to " + local(closed) + ": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    asio::io_context io;
    EXPECT_EQ(dial(io, "sim.example.com", 443, c.proxy).error, c.error);
  }
}

// A SOCKS5 proxy that plays `steps` in order: a number reads that many bytes (recorded in
// `heard`), a text is written. After the last step it echoes.
struct Step {
  std::size_t read = 0;
  std::string write;
};
Script socksProxy(std::string* heard, std::vector<Step> steps) {
  return [heard, steps](tcp::socket s) -> asio::awaitable<void> {
    for (const Step& step : steps) {
      if (step.read > 0) {
        *heard += co_await ReadExactly(s, step.read);
      } else {
        co_await Write(s, step.write);
      }
    }
    co_await Echo(s);
  };
}

const std::string kConnectToSim = "\x05\x01\x00\x03\x0fsim.example.com\x01\xbb"s;
const std::string kBoundV4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39"s;

TEST(DialTcp, NegotiatesSocks5) {
  struct Case {
    const char* name;
    std::string userinfo;
    std::string host;
    std::vector<Step> steps;
    std::string heard;
    std::size_t early;
  };
  const std::string boundV6 = "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x30\x39"s;
  const std::string boundName = "\x05\x00\x00\x03\x05proxy\x30\x39"s;
  const Case cases[] = {
      {"no authentication, domain name",
       "",
       "sim.example.com",
       {{3, ""}, {0, "\x05\x00"s}, {kConnectToSim.size(), ""}, {0, kBoundV4}},
       "\x05\x01\x00"s + kConnectToSim,
       0},
      {"user name and password, percent-decoded",
       "us%3Aer:p%40ss@",
       "sim.example.com",
       {{4, ""},
        {0, "\x05\x02"s},
        {12, ""},
        {0, "\x01\x00"s},
        {kConnectToSim.size(), ""},
        {0, boundV6}},
       "\x05\x02\x00\x02"s + "\x01\x05us:er\x04p@ss"s + kConnectToSim,
       0},
      {"credentials offered, none asked",
       "u:p@",
       "sim.example.com",
       {{4, ""}, {0, "\x05\x00"s}, {kConnectToSim.size(), ""}, {0, boundName}},
       "\x05\x02\x00\x02"s + kConnectToSim,
       0},
      {"ipv4 target, tunnel bytes right after the reply",
       "",
       "10.1.2.3",
       {{3, ""}, {0, "\x05\x00"s}, {10, ""}, {0, kBoundV4 + "EARLY"}},
       "\x05\x01\x00"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb"s,
       5},
      {"ipv6 target, reply in pieces",
       "",
       "[2001:db8::1]",
       {{3, ""},
        {0, "\x05"s},
        {0, "\x00"s},
        {22, ""},
        {0, "\x05\x00\x00"s},
        {0, "\x04"s},
        {0, std::string(15, '\0')},
        {0, "\x01\x30"s},
        {0, "\x39"s}},
       "\x05\x01\x00"s + "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') +
           "\x01\x01\xbb"s,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::string heard;
    const std::uint16_t port = Serve(io, socksProxy(&heard, c.steps));
    const Outcome o = dial(io, c.host, 443,
                           "socks5://" + c.userinfo + "127.0.0.1:" + std::to_string(port), c.early);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.tunnel, c.early ? "EARLYping" : "ping");
    EXPECT_EQ(heard, c.heard);
  }
}

TEST(DialTcp, ReportsSocks5Refusals) {
  const std::string target = "socks connect sim.example.com:443: ";
  const std::string v6 = std::string(16, '\0');
  struct Case {
    const char* name;
    std::string userinfo;
    std::vector<Step> steps;
    std::string error;
  };
  const Case cases[] = {
      {"no acceptable method",
       "",
       {{3, ""}, {0, "\x05\xff"s}},
       target + "no acceptable authentication methods"},
      {"password asked but not offered",
       "",
       {{3, ""}, {0, "\x05\x02"s}},
       target + "unexpected authentication method 2"},
      {"not socks5", "", {{3, ""}, {0, "\x04\x00"s}}, target + "unexpected protocol version 4"},
      {"wrong password",
       "user:wrong@",
       {{4, ""}, {0, "\x05\x02"s}, {12, ""}, {0, "\x01\x02"s}},
       target + "user name and password rejected"},
      {"bad sub-negotiation version",
       "user:wrong@",
       {{4, ""}, {0, "\x05\x02"s}, {12, ""}, {0, "\x05\x00"s}},
       target + "unexpected authentication version 5"},
      {"general failure, domain bound",
       "",
       {{3, ""},
        {0, "\x05\x00"s},
        {kConnectToSim.size(), ""},
        {0, "\x05\x01\x00\x03\x04host\x00\x00"s}},
       target + "general SOCKS server failure"},
      {"host unreachable, ipv6 bound",
       "",
       {{3, ""},
        {0, "\x05\x00"s},
        {kConnectToSim.size(), ""},
        {0, "\x05\x04\x00\x04"s + v6 + "\x00\x00"s}},
       target + "host unreachable"},
      {"connection refused, ipv4 bound",
       "",
       {{3, ""},
        {0, "\x05\x00"s},
        {kConnectToSim.size(), ""},
        {0, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s}},
       target + "connection refused"},
      {"refused, then closed mid-reply",
       "",
       {{3, ""}, {0, "\x05\x00"s}, {kConnectToSim.size(), ""}, {0, "\x05\x05"s}},
       target + "connection refused"},
      {"unknown code",
       "",
       {{3, ""},
        {0, "\x05\x00"s},
        {kConnectToSim.size(), ""},
        {0, "\x05\x2a\x00\x01\x00\x00\x00\x00\x00\x00"s}},
       target + "unknown reply code 42"},
      {"bad address type",
       "",
       {{3, ""}, {0, "\x05\x00"s}, {kConnectToSim.size(), ""}, {0, "\x05\x00\x00\x09"s}},
       target + "unknown address type 9"},
      {"closed before the reply",
       "",
       {{3, ""}, {0, "\x05\x00"s}, {kConnectToSim.size(), ""}},
       target + "connection closed by the proxy"},
      {"closed after the greeting", "", {{3, ""}}, target + "connection closed by the proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::string heard;
    auto steps = c.steps;
    const std::uint16_t port = Serve(io, [steps, &heard](tcp::socket s) -> asio::awaitable<void> {
      for (const Step& step : steps) {
        if (step.read > 0) {
          heard += co_await ReadExactly(s, step.read);
        } else {
          co_await Write(s, step.write);
        }
      }
    });
    const Outcome o = dial(io, "sim.example.com", 443,
                           "socks5://" + c.userinfo + "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(DialTcp, RefusesOversizeSocks5Fields) {
  const std::string longName(256, 'a');
  const std::string longUser(256, 'u');
  struct Case {
    std::string host;
    std::string userinfo;
    std::string error;
  };
  const Case cases[] = {
      {longName, "", "socks connect " + longName + ":443: host name too long"},
      {"sim.example.com", longUser + ":pw@",
       "socks connect sim.example.com:443: user name or password too long"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const std::uint16_t port =
        Serve(io, [](tcp::socket s) -> asio::awaitable<void> { co_await Hold(s); });
    EXPECT_EQ(dial(io, c.host, 443, "socks5://" + c.userinfo + local(port)).error, c.error);
  }
}

asio::awaitable<std::string> dialError(std::string proxy) {
  auto socket = co_await DialTcp("sim.example.com", 443, proxy);
  co_return socket ? "" : socket.error().Text();
}

// A proxy that takes the connection and never answers: only the caller's cancellation ends
// the dial.
TEST(DialTcp, CancellationEndsAPendingStepPromptly) {
  struct Case {
    const char* name;
    std::string scheme;
    std::vector<Step> steps;  // before falling silent
    std::string error;
  };
  const Case cases[] = {
      {"waiting for the CONNECT answer", "http", {}, "proxy: CONNECT: Operation canceled"},
      {"waiting for the SOCKS5 method",
       "socks5",
       {},
       "socks connect sim.example.com:443: Operation canceled"},
      {"waiting for the SOCKS5 reply",
       "socks5",
       {{3, ""}, {0, "\x05\x00"s}},
       "socks connect sim.example.com:443: Operation canceled"},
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
    auto error = RunFor(io, dialError(c.scheme + "://" + local(port)), 2s, 50ms);
    ASSERT_TRUE(error.has_value()) << "the dial ignored the cancellation";
    EXPECT_EQ(*error, c.error);
  }
}

}  // namespace
}  // namespace dramlet::net
