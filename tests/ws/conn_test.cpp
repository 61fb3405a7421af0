// The client against a raw loopback server that writes exactly the bytes each case needs.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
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

asio::awaitable<std::unique_ptr<Conn>> MustDial(std::string url, DialOptions options = {}) {
  auto r = co_await Dial(std::move(url), std::move(options));
  if (auto* e = std::get_if<DialError>(&r)) {
    ADD_FAILURE() << "dial failed: " << e->error.Text();
    throw std::runtime_error("dial failed");
  }
  co_return std::move(std::get<std::unique_ptr<Conn>>(r));
}

std::string TextOf(const ReadResult& r) {
  if (auto* m = std::get_if<Message>(&r)) return "message: " + m->data;
  if (auto* c = std::get_if<CloseError>(&r)) return "close: " + c->Text();
  return "error: " + std::get<Error>(r).Text();
}

// "tcp client->server" as the client names the connection, seen from the server's socket.
std::string ClientName(const tcp::socket& server) {
  auto e = [](const tcp::endpoint& p) {
    return p.address().to_string() + ":" + std::to_string(p.port());
  };
  return "tcp " + e(server.remote_endpoint()) + "->" + e(server.local_endpoint());
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Write(tcp::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

TEST(ConnTest, RequestIsExactAndMessagesFlowBothWays) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    std::string head;
    std::vector<ClientFrame> frames;
    SpawnPeer(io.get_executor(), [&]() -> asio::awaitable<void> {
      tcp::socket s = co_await listener.Accept();
      head = co_await ReadHead(s);
      co_await Write(s, Answer101(head) + ServerFrame(1, true, "hello") +
                            ServerFrame(2, false, "bi") + ServerFrame(0, true, "nary"));
      for (int i = 0; i < 5; ++i) {
        auto f = co_await ReadClientFrame(s);
        if (!f) break;
        frames.push_back(*f);
      }
    });
    auto conn = co_await MustDial(listener.Url("/v1/simulator/a%20b/c?x=1&y"));
    EXPECT_EQ(TextOf(co_await conn->ReadMessage()), "message: hello");
    ReadResult second = co_await conn->ReadMessage();
    EXPECT_EQ(TextOf(second), "message: binary");
    if (auto* m = std::get_if<Message>(&second)) EXPECT_EQ(m->type, Opcode::kBinary);

    // 4096 bytes fit one frame; 4097 bytes take a full frame and a one-byte continuation.
    const std::string a(4096, 'a');
    const std::string b = std::string(4096, 'b') + "c";
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kText, a)).ok());
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kBinary, b)).ok());
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kPing, "p")).ok());
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kText, "")).ok());
    co_await Sleep(100ms);

    const std::string key = HeaderValue(head, "Sec-WebSocket-Key");
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_EQ(head, "GET /v1/simulator/a%20b/c?x=1&y HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(listener.Port()) +
                        "\r\nUser-Agent: Dramlet/0.0.0-dev\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n");

    struct Want {
      bool fin;
      int opcode;
      std::string payload;
    };
    const std::vector<Want> want = {
        {true, 1, a}, {false, 2, b.substr(0, 4096)}, {true, 0, "c"}, {true, 9, "p"}, {true, 1, ""}};
    EXPECT_EQ(frames.size(), want.size());
    for (std::size_t i = 0; i < std::min(frames.size(), want.size()); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(frames[i].masked);
      EXPECT_EQ(frames[i].fin, want[i].fin);
      EXPECT_EQ(frames[i].opcode, want[i].opcode);
      EXPECT_EQ(frames[i].payload, want[i].payload);
    }
    co_await conn->Close();
  });
}

}  // namespace
}  // namespace dramlet::ws
