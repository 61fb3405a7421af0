// The CONNECT tunnel against fake proxies that answer the way real ones do, in pieces,
// wrongly, or not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers.h"
#include "tunnel.h"

namespace dramlet::net {
namespace {

using namespace std::string_literals;
using namespace testing;

// A CONNECT proxy that records the request head, answers with `pieces`, then echoes.
Script connectProxy(std::string* request, std::vector<std::string> pieces) {
  return [request, pieces](tcp::socket s) -> asio::awaitable<void> {
    *request = co_await ReadHead(s);
    co_await WritePieces(s, pieces);
    co_await Echo(s);
  };
}

TEST(ConnectTunnel, OpensATunnel) {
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
    const Outcome o = tunnel(io, c.target, 8443,
                             "http://" + c.userinfo + host + ":" + std::to_string(port), c.early);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.tunnel, c.early ? "EARLYping" : "ping");
    const std::string target =
        c.target.find(':') != std::string::npos ? "[" + c.target + "]:8443" : c.target + ":8443";
    EXPECT_EQ(request, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                           c.authorization + "\r\n");
  }
}

TEST(ConnectTunnel, FailsOnAnyAnswerBut200) {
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
    const Outcome o = tunnel(io, "sim.example.com", 443,
                             "http://secret-user:secret-pass@127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(o.error, c.error);
  }
}

}  // namespace
}  // namespace dramlet::net
