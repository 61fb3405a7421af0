// The SOCKS5 tunnel against fake proxies that play a scripted negotiation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers.h"
#include "tunnel.h"

namespace dramlet::net {
namespace {

using namespace std::string_literals;
using namespace testing;

std::string local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A SOCKS5 proxy that plays `steps` in order: a number reads that many bytes (recorded in
// `heard`), a text is written. After the last step it echoes.
struct Step {
  // Zero marks a writing step. When it is above zero the step only reads and `write` is ignored.
  std::size_t read = 0;
  std::string write;
};
Script socksProxy(std::string* heard, std::vector<Step> steps) {
  // `steps` is copied into the closure, but `heard` is a plain pointer, so the caller's string
  // must outlive the session. The coroutine reaches both through the closure object, which
  // therefore has to stay alive until the coroutine ends.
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

// 22 bytes: four fixed ones, the length 0x0f, 15 characters and port 443 as 0x01bb. A hex escape
// swallows each hex digit after it, so a name starting with a to f or a digit would need the
// literal split after its length byte.
const std::string kConnectToSim = "\x05\x01\x00\x03\x0fsim.example.com\x01\xbb"s;
const std::string kBoundV4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39"s;

TEST(Socks5Tunnel, Negotiates) {
  struct Case {
    const char* name;
    std::string userinfo;
    std::string host;
    std::vector<Step> steps;
    std::string heard;
    // How many tunnel bytes the proxy sends together with its reply, ahead of any echo.
    std::size_t early;
  };
  // The bound address differs in length by type: 16 bytes here, a length byte and 5 characters in
  // the next reply. The client must consume it exactly, or the rest would turn up in front of
  // "ping".
  const std::string boundV6 = "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x30\x39"s;
  const std::string boundName = "\x05\x00\x00\x03\x05proxy\x30\x39"s;
  // The read sizes must equal what the client sends, because a step that asks for more would wait
  // while the client waits for its answer. The greeting is 3 bytes, or 4 with credentials. The
  // password message is 1 + 1 + 5 + 1 + 4 = 12 for "us:er" and "p@ss" after decoding. The connect
  // request is 4 + 4 + 2 = 10 for IPv4 and 4 + 16 + 2 = 22 for IPv6. The last row spreads the
  // replies over several writes, so the client may not expect a whole message per read.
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
       "2001:db8::1",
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
    const Outcome o = tunnel(
        io, c.host, 443, "socks5://" + c.userinfo + "127.0.0.1:" + std::to_string(port), c.early);
    EXPECT_EQ(o.error, "");
    // Bytes that arrive in the same write as the reply must reach the tunnel's reader first,
    // before the echoed "ping".
    EXPECT_EQ(o.tunnel, c.early ? "EARLYping" : "ping");
    // Comparing all bytes in order also proves that no password message is sent when the proxy
    // picks method 0, even though credentials were offered.
    EXPECT_EQ(heard, c.heard);
  }
}

TEST(Socks5Tunnel, ReportsRefusals) {
  const std::string target = "socks connect sim.example.com:443: ";
  const std::string v6 = std::string(16, '\0');
  struct Case {
    const char* name;
    std::string userinfo;
    std::vector<Step> steps;
    std::string error;
  };
  // Each script stops where the client should give up. A known reply code becomes its text and an
  // unknown one is printed in decimal, 0x2a as 42. The password exchange has its own version byte,
  // 1, so an answer starting with 5 is refused although its status is 0. With "\x05\x05" and then
  // a close, the client still reports the refusal, since the code came before the connection
  // ended; with no reply bytes at all it can only report the close.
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
    // Unlike socksProxy, this script does not echo at the end. The coroutine finishes and its
    // socket is destroyed, which closes the connection; the rows about an early close depend on
    // that.
    const std::uint16_t port = Serve(io, [steps, &heard](tcp::socket s) -> asio::awaitable<void> {
      for (const Step& step : steps) {
        if (step.read > 0) {
          heard += co_await ReadExactly(s, step.read);
        } else {
          co_await Write(s, step.write);
        }
      }
    });
    const Outcome o = tunnel(io, "sim.example.com", 443,
                             "socks5://" + c.userinfo + "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(Socks5Tunnel, RefusesOversizeFields) {
  // 256 is the first length that does not fit the single length byte of the protocol.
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
    // No negotiation is scripted here, so the error has to come from the client's own check of the
    // field sizes and not from an answer by the proxy.
    const std::uint16_t port =
        Serve(io, [](tcp::socket s) -> asio::awaitable<void> { co_await Hold(s); });
    EXPECT_EQ(tunnel(io, c.host, 443, "socks5://" + c.userinfo + local(port)).error, c.error);
  }
}

}  // namespace
}  // namespace dramlet::net
