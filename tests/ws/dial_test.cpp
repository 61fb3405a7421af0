// The opening handshake against a raw loopback server: what is accepted, what is refused and
// what of a refusal comes back, and the time limit.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "test_util.h"
#include "ws/ws.h"

namespace dramlet::ws {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;

// What a dial gave, as one comparable text: "connected", or the failure and the refused
// answer's status and body when the server gave one.
asio::awaitable<std::string> DialOutcome(std::string url, DialOptions options = {}) {
  HandshakeAnswer refusal;
  options.refusal = &refusal;
  auto r = co_await Dial(std::move(url), std::move(options));
  if (r) co_return "connected";
  std::string s = r.error().Text();
  if (refusal.statusCode != 0) s += " | " + std::to_string(refusal.statusCode) + " " + refusal.body;
  co_return s;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The accept value for the request's key, from the 101 answer the test helper builds.
std::string AcceptLine(std::string_view head) {
  const std::string a = Answer101(head);
  const std::size_t at = a.find("Sec-WebSocket-Accept");
  return a.substr(at, a.find("\r\n", at) + 2 - at);
}

TEST(DialTest, AnswersAcceptedAndRefused) {
  const std::string body2000 = [] {
    std::string b;
    for (int i = 0; b.size() < 2000; ++i) b += std::to_string(i) + ",";
    return b.substr(0, 2000);
  }();
  const struct {
    const char* name;
    std::function<std::string(std::string_view head)> answer;  // then the server hangs up
    std::string want;
  } cases[] = {
      {"token lists, any case",
       [](std::string_view h) {
         return "HTTP/1.1 101 Switching Protocols\r\nupgrade: h2c, WebSocket\r\n"
                "CONNECTION: keep-alive,  UPGRADE\r\n" +
                AcceptLine(h) + "\r\n";
       },
       "connected"},
      {"not found, body cut to 1024 bytes",
       [&](std::string_view) {
         return "HTTP/1.1 404 Not Found\r\nContent-Length: 2000\r\n\r\n" + body2000;
       },
       "websocket: bad handshake | 404 " + body2000.substr(0, 1024)},
      {"chunked body",
       [](std::string_view) {
         return std::string(
             "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n");
       },
       "websocket: bad handshake | 403 hello world"},
      {"body until the end of the stream",
       [](std::string_view) {
         return std::string("HTTP/1.0 503 Service Unavailable\r\n\r\ncome back later");
       },
       "websocket: bad handshake | 503 come back later"},
      {"ok is not an upgrade",
       [](std::string_view) {
         return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
       },
       "websocket: bad handshake | 200 hi"},
      {"wrong accept",
       [](std::string_view) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       "websocket: bad handshake | 101 "},
      {"no accept",
       [](std::string_view) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
             "Upgrade\r\n\r\n");
       },
       "websocket: bad handshake | 101 "},
      {"no upgrade token",
       [](std::string_view h) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" +
                AcceptLine(h) + "\r\n";
       },
       "websocket: bad handshake | 101 "},
      {"no connection token",
       [](std::string_view h) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: close\r\n" +
                AcceptLine(h) + "\r\n";
       },
       "websocket: bad handshake | 101 "},
      {"extension",
       [](std::string_view h) {
         std::string a = Answer101(h);
         a.insert(a.size() - 2, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
         return a;
       },
       "websocket: invalid compression negotiation | 101 "},
      {"not http", [](std::string_view) { return std::string("SSH-2.0-OpenSSH_9.2\r\n"); },
       "malformed HTTP response \"SSH-2.0-OpenSSH_9.2\""},
      {"bad status code",
       [](std::string_view) { return std::string("HTTP/1.1 1O1 Switching\r\n\r\n"); },
       "malformed HTTP status code \"1O1\""},
      {"bad header line",
       [](std::string_view) { return std::string("HTTP/1.1 101 Switching\r\nno colon\r\n\r\n"); },
       "malformed MIME header line: no colon"},
      {"oversized head",
       [](std::string_view) {
         std::string a = "HTTP/1.1 101 Switching Protocols\r\n";
         while (a.size() < 70000) a += "X-Filler: " + std::string(100, 'f') + "\r\n";
         return a + "\r\n";
       },
       "websocket: handshake answer head over 65536 bytes"},
      {"cut short", [](std::string_view) { return std::string("HTTP/1.1 101 Swi"); },
       "websocket: unexpected EOF in the handshake answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      Listener listener(io.get_executor());
      SpawnPeer(io.get_executor(), [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await listener.Accept();
        const std::string answer = c.answer(co_await ReadHead(s));
        co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
        s.shutdown(tcp::socket::shutdown_send);
        co_await Sleep(500ms);
      });
      EXPECT_EQ(co_await DialOutcome(listener.Url()), c.want);
    });
  }
}

TEST(DialTest, TimeLimitCoversTheAnswerButNotTheSession) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    std::vector<std::string> clients;
    SpawnPeer(io.get_executor(), [&]() -> asio::awaitable<void> {
      // First a server that never answers; then one that answers a refusal's head at once and
      // its body only partly; then one that upgrades and writes after the limit has passed.
      tcp::socket silent = co_await listener.Accept();
      clients.push_back("tcp " + silent.remote_endpoint().address().to_string() + ":" +
                        std::to_string(silent.remote_endpoint().port()) + "->" +
                        silent.local_endpoint().address().to_string() + ":" +
                        std::to_string(silent.local_endpoint().port()));
      tcp::socket partial = co_await listener.Accept();
      co_await ReadHead(partial);
      const std::string refusal = "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nsome";
      co_await asio::async_write(partial, asio::buffer(refusal), asio::use_awaitable);
      tcp::socket late = co_await listener.Accept();
      co_await Upgrade(late);
      co_await Sleep(400ms);
      const std::string frame = ServerFrame(1, true, "late but fine");
      co_await asio::async_write(late, asio::buffer(frame), asio::use_awaitable);
      co_await Sleep(1000ms);
    });
    DialOptions options;
    options.handshakeTimeout = 200ms;
    const auto started = Clock::now();
    const std::string silent = co_await DialOutcome(listener.Url(), options);
    EXPECT_GE(Clock::now() - started, 200ms);
    EXPECT_EQ(silent, "read " + (clients.empty() ? "?" : clients[0]) + ": i/o timeout");
    EXPECT_EQ(co_await DialOutcome(listener.Url(), options), "websocket: bad handshake | 404 some");

    auto r = co_await Dial(listener.Url(), options);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (r) {
      Result<Message> m = co_await (*r)->ReadMessage();
      EXPECT_TRUE(m.ok());
      co_await (*r)->Close();
    }
  });
}

TEST(DialTest, UrlsItRefusesBeforeConnecting) {
  for (const char* url : {"http://127.0.0.1/", "ws://user:pw@127.0.0.1/", "ws:///path",
                          "wss://[::1", "ws://127.0.0.1:99999/", "127.0.0.1:80", ""}) {
    SCOPED_TRACE(url);
    RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
      EXPECT_EQ(co_await DialOutcome(url), "malformed ws or wss URL");
    });
  }
}

TEST(DialTest, Ipv6LiteralKeepsItsBracketsInTheHostHeader) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor(), /*v6=*/true);
    std::string head;
    SpawnPeer(io.get_executor(), [&]() -> asio::awaitable<void> {
      tcp::socket s = co_await listener.Accept();
      head = co_await ReadHead(s);
      const std::string a = Answer101(head);
      co_await asio::async_write(s, asio::buffer(a), asio::use_awaitable);
      co_await Sleep(500ms);
    });
    EXPECT_EQ(co_await DialOutcome(listener.Url("/x")), "connected");
    EXPECT_EQ(HeaderValue(head, "Host"), "[::1]:" + std::to_string(listener.Port()));
  });
}

}  // namespace
}  // namespace dramlet::ws
