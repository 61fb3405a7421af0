// The client against a raw loopback server that writes exactly the bytes each case needs.
#include "ws/internal/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <set>
#include <utility>

#include "base/version.h"
#include "test_util.h"
#include "ws/ws.h"

namespace dramlet::ws {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;

asio::awaitable<std::unique_ptr<Conn>> MustDial(std::string url, DialOptions options = {}) {
  auto r = co_await Dial(std::move(url), std::move(options));
  if (!r) {
    ADD_FAILURE() << "dial failed: " << r.error().Text();
    throw std::runtime_error("dial failed");
  }
  co_return std::move(*r);
}

// A read's result: "message: <data>", "close: <text>" when the peer's close ended reading,
// "error: <text>" otherwise.
std::string TextOf(const Result<Message>& r, const Conn& conn) {
  if (r.ok()) return "message: " + r->data;
  if (!conn.PeerClose()) return "error: " + r.error().Text();
  // The peer's close: of kind kClosed, told by its own text.
  EXPECT_EQ(r.error().Kind(), ErrorKind::kClosed);
  EXPECT_EQ(r.error().Text(), conn.PeerClose()->Text());
  return "close: " + r.error().Text();
}

// "tcp client->server" as the client names the connection, seen from the server's socket.
std::string ClientName(const tcp::socket& server) {
  auto e = [](const tcp::endpoint& p) {
    return p.address().to_string() + ":" + std::to_string(p.port());
  };
  // The server's remote endpoint is the client's local one, so it goes first. remote_endpoint
  // throws on a socket that is not connected, so this has to run while the connection is up.
  return "tcp " + e(server.remote_endpoint()) + "->" + e(server.local_endpoint());
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sends all of bytes before it returns. The view does not own its data, so the storage has to live
// until then; a temporary in the awaited call does.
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
      // The answer and the frames go out in one write, so the client may receive "hello" together
      // with the head and has to keep what follows the blank line.
      co_await Write(s, Answer101(head) + ServerFrame(1, true, "hello") +
                            ServerFrame(2, false, "bi") + ServerFrame(0, true, "nary"));
      // Five frames are due: one for a, two for b, the ping and the empty text. A connection that
      // ends early stops the loop.
      for (int i = 0; i < 5; ++i) {
        auto f = co_await ReadClientFrame(s);
        if (!f) break;
        frames.push_back(*f);
      }
    });
    auto conn = co_await MustDial(listener.Url("/v1/simulator/a%20b/c?x=1&y"));
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "message: hello");
    Result<Message> second = co_await conn->ReadMessage();
    EXPECT_EQ(TextOf(second, *conn), "message: binary");
    if (second.ok()) {
      EXPECT_EQ(second->type, Opcode::kBinary);
    }

    // 4096 bytes fit one frame; 4097 bytes take a full frame and a one-byte continuation.
    const std::string a(4096, 'a');
    const std::string b = std::string(4096, 'b') + "c";
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kText, a)).ok());
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kBinary, b)).ok());
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kPing, "p")).ok());
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kText, "")).ok());
    // Gives the peer time to read the frames and store them; nothing signals that it has finished.
    co_await Sleep(100ms);

    // The key is a nonce, so it is taken from the request and checked by its shape: 16 bytes in
    // base64 are five groups of three and one byte left over, hence 24 characters ending in "==".
    const std::string key = HeaderValue(head, "Sec-WebSocket-Key");
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    // Compares the whole head, which fixes the order and spelling of the headers and shows that
    // "%20" and the query go out as given.
    EXPECT_EQ(head, "GET /v1/simulator/a%20b/c?x=1&y HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(listener.Port()) +
                        "\r\nUser-Agent: " + std::string(dramlet::kUserAgent) +
                        "\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n");

    struct Want {
      bool fin;
      int opcode;
      std::string payload;
    };
    // The first frame of b has FIN clear and opcode 2; its rest is a continuation, opcode 0, with
    // FIN set. The empty message still takes a frame of its own.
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

// A server that upgrades, writes `bytes`, then collects what the client sends until it hangs up.
struct Scripted {
  explicit Scripted(std::string b = "") : bytes(std::move(b)) {}
  std::string bytes;
  std::vector<ClientFrame> frames;
  std::string clientName;
  // Set after the last frame has been stored, so frames is complete once this is true. The peer
  // works on this object by reference, which is why it must outlive the connection.
  bool finished = false;
};

void ServeScripted(asio::io_context& io, Listener& listener, Scripted& script) {
  SpawnPeer(io.get_executor(), [&]() -> asio::awaitable<void> {
    // Shared by the reading loop below and the writer spawned beside it, so the socket stays open
    // until the later of the two has ended.
    auto s = std::make_shared<tcp::socket>(co_await listener.Accept());
    script.clientName = ClientName(*s);
    co_await Upgrade(*s);
    // Written beside the reading, so a client that stops reading is still heard.
    SpawnPeer(s->get_executor(),
              [s, &script]() -> asio::awaitable<void> { co_await Write(*s, script.bytes); });
    while (auto f = co_await ReadClientFrame(*s)) script.frames.push_back(*f);
    script.finished = true;
  });
}

// Takes the flag by reference, to see it change while other coroutines run, and gives up with a
// test failure after 200 rounds of 10 ms, about 2 s.
asio::awaitable<void> WaitFor(const bool& flag) {
  for (int i = 0; i < 200 && !flag; ++i) co_await Sleep(10ms);
  EXPECT_TRUE(flag);
}

std::string CloseReason(const ClientFrame& f) {
  return f.payload.size() >= 2 ? f.payload.substr(2) : "";
}
// Joins two bytes, high one first: 03 ea gives 3 * 256 + 234 = 1002. The casts matter where char
// is signed, as ea would otherwise be negative. 0 stands for a payload with no code.
int CloseCode(const ClientFrame& f) {
  return f.payload.size() >= 2 ? (static_cast<std::uint8_t>(f.payload[0]) << 8) |
                                     static_cast<std::uint8_t>(f.payload[1])
                               : 0;
}

TEST(ConnTest, ProtocolFaultsSendCloseWithTheFaultList) {
  // 81 is FIN with opcode 1, and 83 is the mask bit with length 3; four mask bytes and three of
  // payload follow. Servers must not mask, so the client refuses the frame.
  std::string masked = "\x81\x83";
  masked += std::string("\x01\x02\x03\x04", 4) + "abc";
  // A lone first byte packs FIN, RSV1 to RSV3 and the opcode: c1 is FIN, RSV1 and opcode 1; b2 is
  // FIN, RSV2, RSV3 and opcode 2; 09 is a ping without FIN. A frame with several faults gets them
  // all listed.
  const struct {
    const char* name;
    std::string bytes;
    std::string faults;
  } cases[] = {
      {"rsv1", ServerFrame(0xC1, "x"), "RSV1 set"},
      {"rsv2 and rsv3", ServerFrame(0xB2, "x"), "RSV2 set, RSV3 set"},
      {"bad opcode", ServerFrame(0x83, "x"), "bad opcode 3"},
      {"rsv1 and bad opcode", ServerFrame(0xCB, "x"), "RSV1 set, bad opcode 11"},
      {"long ping", ServerFrame(0x89, std::string(126, 'p')), "len > 125 for control"},
      {"fragmented ping", ServerFrame(0x09, "p"), "FIN not set on control"},
      {"long fragmented close", ServerFrame(0x08, std::string(200, 'c')),
       "len > 125 for control, FIN not set on control"},
      {"data before fin", ServerFrame(1, false, "a") + ServerFrame(1, true, "b"),
       "data before FIN"},
      {"continuation after fin", ServerFrame(1, true, "a") + ServerFrame(0, true, "b"),
       "continuation after FIN"},
      {"masked", masked, "bad MASK"},
      {"close code 1005", CloseFrame(1005, ""), "bad close code 1005"},
      {"close code 1004", CloseFrame(1004, ""), "bad close code 1004"},
      {"close code 999", CloseFrame(999, ""), "bad close code 999"},
      {"close code 2999", CloseFrame(2999, ""), "bad close code 2999"},
      {"close code 5000", CloseFrame(5000, ""), "bad close code 5000"},
      {"close reason not utf8", CloseFrame(1000, "ok\xff"), "invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      Listener listener(io.get_executor());
      Scripted script(c.bytes);
      ServeScripted(io, listener, script);
      auto conn = co_await MustDial(listener.Url());
      Result<Message> r = co_await conn->ReadMessage();
      // With "continuation after fin" the first read returns "a" and the fault shows up in the
      // second read. With "data before fin" the first read already fails, because it goes on to
      // the next frame looking for FIN.
      if (std::string_view(c.name).starts_with("data") ||
          std::string_view(c.name).starts_with("continuation")) {
        // The first frame alone is fine and, for "continuation", a whole message.
        if (r.ok()) r = co_await conn->ReadMessage();
      }
      EXPECT_EQ(TextOf(r, *conn), "error: websocket: " + c.faults);
      // The failure stays: a second read gives it again without touching the network.
      EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "error: websocket: " + c.faults);
      // The fault made the client send a close frame, and no message may follow that, so this
      // write is refused.
      const Status late = co_await conn->WriteMessage(Opcode::kText, "late");
      EXPECT_EQ(late.ok() ? "ok" : late.error().Text(), "websocket: close sent");
      co_await conn->Close();
      co_await WaitFor(script.finished);
      EXPECT_EQ(script.frames.size(), 1u);
      if (!script.frames.empty()) {
        EXPECT_EQ(script.frames[0].opcode, 8);
        EXPECT_EQ(CloseCode(script.frames[0]), 1002);
        EXPECT_EQ(CloseReason(script.frames[0]), c.faults);
      }
    });
  }
}

TEST(ConnTest, PeerCloseIsAnsweredWithTheSameCode) {
  // The answer repeats the code without the reason: 03 e9 is 1001, 03 f3 is 1011 and 0f a0 is 15 *
  // 256 + 160 = 4000. A payload of no bytes or one byte holds no code; it is reported as 1005, a
  // number that may not be sent, so the answer is empty.
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
    std::string answer;  // the payload of the client's close frame
  } cases[] = {
      {"normal", CloseFrame(1000, ""), "websocket: close 1000 (normal)",
       std::string("\x03\xe8", 2)},
      {"going away", CloseFrame(1001, "bye"), "websocket: close 1001 (going away): bye",
       std::string("\x03\xe9", 2)},
      {"restarting", CloseFrame(1011, "restarting"),
       "websocket: close 1011 (internal server error): restarting", std::string("\x03\xf3", 2)},
      {"private code", CloseFrame(4000, ""), "websocket: close 4000", std::string("\x0f\xa0", 2)},
      {"empty", ServerFrame(8, true, ""), "websocket: close 1005 (no status)", ""},
      {"one byte", ServerFrame(8, true, "x"), "websocket: close 1005 (no status)", ""},
      {"after a ping, inside a message",
       ServerFrame(1, false, "part") + ServerFrame(9, true, "") + CloseFrame(1000, ""),
       "websocket: close 1000 (normal)", std::string("\x03\xe8", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      Listener listener(io.get_executor());
      Scripted script(c.bytes);
      ServeScripted(io, listener, script);
      auto conn = co_await MustDial(listener.Url());
      EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "close: " + c.text);
      co_await conn->Close();
      co_await WaitFor(script.finished);
      if (script.frames.empty()) {
        ADD_FAILURE() << "no close answer";
        co_return;
      }
      // The last frame is taken, because the case with a ping also sends a pong before the close.
      const ClientFrame& answer = script.frames.back();
      EXPECT_EQ(answer.opcode, 8);
      EXPECT_EQ(answer.payload, c.answer);
    });
  }
}

TEST(ConnTest, EndOfStreamIsAnAbnormalClosure) {
  // The stream ends either between frames or inside one: the first four bytes are the two-byte
  // header announcing 6 bytes and just "ab" of them.
  for (const std::string& cut : {std::string(), ServerFrame(1, true, "abcdef").substr(0, 4)}) {
    SCOPED_TRACE(cut.size());
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      Listener listener(io.get_executor());
      SpawnPeer(io.get_executor(), [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await listener.Accept();
        co_await Upgrade(s, cut);
        s.close();
      });
      auto conn = co_await MustDial(listener.Url());
      // TextOf says "close: " when PeerClose is set, so a lost connection also counts as the
      // peer's close, with code 1006, which is reserved for this and may not be sent in a frame.
      EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn),
                "close: websocket: close 1006 (abnormal closure): unexpected EOF");
    });
  }
}

TEST(ConnTest, PingsAreAnsweredAndPongsReachTheHandler) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    // The control frames are placed before, inside and after the message "hel" + "lo". The read
    // has to handle them without losing or mixing the fragments.
    Scripted script(ServerFrame(9, true, "are you there") + ServerFrame(10, true, "pong 1") +
                    ServerFrame(1, false, "hel") + ServerFrame(9, true, "") +
                    ServerFrame(10, true, "pong 2") + ServerFrame(0, true, "lo") +
                    ServerFrame(10, true, "stop"));
    ServeScripted(io, listener, script);
    auto conn = co_await MustDial(listener.Url());
    std::vector<std::string> pongs;
    // Called during ReadMessage when a pong arrives; an error returned here becomes the error of
    // that read.
    conn->SetPongHandler([&](std::string_view p) -> Status {
      pongs.emplace_back(p);
      if (p == "stop") return Error("pong handler says stop");
      return Ok();
    });
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "message: hello");
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "error: pong handler says stop");
    EXPECT_EQ(pongs, (std::vector<std::string>{"pong 1", "pong 2", "stop"}));
    // The second pong goes out once the first one's write has ended.
    for (int i = 0; i < 200 && script.frames.size() < 2; ++i) co_await Sleep(10ms);
    co_await conn->Close();
    co_await WaitFor(script.finished);
    // Two pongs and no close frame: the handler's error ends the read without telling the peer.
    EXPECT_EQ(script.frames.size(), 2u);
    for (std::size_t i = 0; i < script.frames.size(); ++i) {
      EXPECT_EQ(script.frames[i].opcode, 10);
      EXPECT_TRUE(script.frames[i].masked);
      EXPECT_EQ(script.frames[i].payload, i == 0 ? "are you there" : "");
    }
  });
}

TEST(ConnTest, ReadLimitCountsTheWholeMessage) {
  const std::string big(262145, 'x');
  // The two fragments hold 131072 and 131073 bytes, each under the limit; their sum is what
  // exceeds it. In "header only" 7f calls for an 8-byte length, here 2^32 against a limit of 1000.
  // "length top bit" fails even with limit 0, and without a close frame.
  const struct {
    const char* name;
    std::int64_t limit;
    std::string bytes;
    std::string want;
    bool closeSent;
  } cases[] = {
      {"at the limit", 262144, ServerFrame(2, true, big.substr(1)), "message: " + big.substr(1),
       false},
      {"one byte over", 262144, ServerFrame(2, true, big), "error: websocket: read limit exceeded",
       true},
      {"over across fragments", 262144,
       ServerFrame(1, false, big.substr(0, 131072)) + ServerFrame(0, true, big.substr(131072)),
       "error: websocket: read limit exceeded", true},
      {"no limit", 0, ServerFrame(2, true, big), "message: " + big, false},
      // Only the header is sent: the limit applies before the payload arrives.
      {"header only", 1000, std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10),
       "error: websocket: read limit exceeded", true},
      {"length top bit", 0, std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10),
       "error: websocket: read limit exceeded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      Listener listener(io.get_executor());
      Scripted script(c.bytes);
      ServeScripted(io, listener, script);
      auto conn = co_await MustDial(listener.Url());
      conn->SetReadLimit(c.limit);
      const std::string got = TextOf(co_await conn->ReadMessage(), *conn);
      // Sizes first and then a bare comparison, so a failure prints two numbers and 100 characters
      // instead of a quarter of a megabyte.
      EXPECT_EQ(got.size(), c.want.size());
      EXPECT_TRUE(got == c.want) << got.substr(0, 100);
      // When a close frame is due, waits up to 1 s for it to reach the server before the
      // connection is closed.
      for (int i = 0; i < 100 && c.closeSent && script.frames.empty(); ++i) co_await Sleep(10ms);
      co_await conn->Close();
      co_await WaitFor(script.finished);
      if (c.closeSent) {
        EXPECT_EQ(script.frames.size(), 1u);
        if (!script.frames.empty()) {
          EXPECT_EQ(script.frames[0].opcode, 8);
          // 03 f1 is 3 * 256 + 241 = 1009, the code for a message that is too big; there is no
          // reason text.
          EXPECT_EQ(script.frames[0].payload, std::string("\x03\xf1", 2));
        }
      } else {
        EXPECT_TRUE(script.frames.empty());
      }
    });
  }
}

TEST(ConnTest, AnswerHeadInTinyPiecesWithFramesAfterIt) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    SpawnPeer(io.get_executor(), [&]() -> asio::awaitable<void> {
      tcp::socket s = co_await listener.Accept();
      // Without this the system may gather the small writes into larger segments, and the client
      // would not see tiny pieces.
      s.set_option(tcp::no_delay(true));
      const std::string all = Answer101(co_await ReadHead(s)) + ServerFrame(1, true, "first") +
                              ServerFrame(1, true, "second");
      // The head in single bytes, then the tail of the head together with both frames.
      const std::size_t split = all.find("\r\n\r\n") + 2;
      // split falls between the CRLF that ends the last header line and the CRLF of the blank
      // line, so this loop sends a head that is still incomplete.
      for (std::size_t i = 0; i < split; ++i) {
        co_await Write(s, all.substr(i, 1));
        if (i % 16 == 0) co_await Sleep(1ms);
      }
      co_await Write(s, all.substr(split));
      co_await Sleep(1000ms);
    });
    auto conn = co_await MustDial(listener.Url());
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "message: first");
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "message: second");
  });
}

TEST(ConnTest, ReadDeadlineEndsTheReadWithATimeout) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    Scripted script(ServerFrame(1, true, "one"));
    ServeScripted(io, listener, script);
    auto conn = co_await MustDial(listener.Url());
    // One point in time for both reads: the first is served at once, the second finds nothing to
    // read and ends when the 200 ms are over.
    conn->SetReadDeadline(Clock::now() + 200ms);
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "message: one");
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn),
              "error: read " + script.clientName + ": i/o timeout");
    // The write side is untouched by the read's time-out.
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kText, "still writing")).ok());
    co_await conn->Close();
    co_await WaitFor(script.finished);
    // One text frame, so the time-out did not make the client send a close frame.
    EXPECT_EQ(script.frames.size(), 1u);
  });
}

// Each read is bounded by the deadline set when it starts, whatever the reads before it had: a
// later deadline is not cut short by an earlier one, and an earlier one is not waited past (the
// peer's end of stream, 3 s on, would end the last read otherwise).
TEST(ConnTest, EachReadHasTheDeadlineSetBeforeIt) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    std::string clientName;
    SpawnPeer(io.get_executor(), [&]() -> asio::awaitable<void> {
      tcp::socket s = co_await listener.Accept();
      clientName = ClientName(s);
      co_await Upgrade(s);
      // Counted from the upgrade, "one" comes at about 50 ms and "two" at about 450 ms. So "two"
      // comes after the first 150 ms deadline has passed, but well inside the 10 s one.
      co_await Sleep(50ms);
      co_await Write(s, ServerFrame(1, true, "one"));
      co_await Sleep(400ms);
      co_await Write(s, ServerFrame(1, true, "two"));
      co_await Sleep(3000ms);
    });
    auto conn = co_await MustDial(listener.Url());
    conn->SetReadDeadline(Clock::now() + 150ms);
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "message: one");
    conn->SetReadDeadline(Clock::now() + 10s);
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "message: two");
    conn->SetReadDeadline(Clock::now() + 150ms);
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn),
              "error: read " + clientName + ": i/o timeout");
    co_await conn->Close();
  });
}

TEST(ConnTest, WriteDeadlineWithAStalledPeerLeavesTheReadAlone) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    bool sendNow = false;
    std::string clientName;
    SpawnPeer(io.get_executor(), [&]() -> asio::awaitable<void> {
      tcp::socket s = co_await listener.Accept();
      clientName = ClientName(s);
      co_await Upgrade(s);
      // Never read: the socket buffers fill and the client's writes stall.
      while (!sendNow) co_await Sleep(10ms);
      co_await Write(s, ServerFrame(1, true, "after the stall"));
      co_await Sleep(2000ms);
    });
    auto conn = co_await MustDial(listener.Url());
    // Filled by a read that is started before the writes and stays pending through the stall. The
    // coroutine holds it and conn by reference, so the test waits for it before leaving.
    std::optional<Result<Message>> read;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { read = co_await conn->ReadMessage(); },
        asio::detached);

    const std::string chunk(1 << 20, 'w');
    std::optional<Status> failed;
    for (int i = 0; i < 200 && !failed; ++i) {
      // Set anew for each write, so the writes that still fit do not use up the time of the one
      // that stalls.
      conn->SetWriteDeadline(Clock::now() + 300ms);
      Status st = co_await conn->WriteMessage(Opcode::kBinary, chunk);
      if (!st.ok()) failed = st;
    }
    EXPECT_TRUE(failed.has_value());
    if (failed) {
      EXPECT_EQ(failed->error().Text(), "write " + clientName + ": i/o timeout");
    }
    conn->SetWriteDeadline(Clock::now() + 300ms);
    // The timed-out write may have left part of a frame on the wire, so nothing can follow it; a
    // new deadline does not bring writing back.
    const Status again = co_await conn->WriteMessage(Opcode::kText, "x");
    EXPECT_EQ(again.ok() ? "ok" : again.error().Text(), "websocket: close sent");

    EXPECT_FALSE(read.has_value());
    sendNow = true;
    for (int i = 0; i < 200 && !read; ++i) co_await Sleep(10ms);
    EXPECT_TRUE(read.has_value());
    if (read) {
      EXPECT_EQ(TextOf(*read, *conn), "message: after the stall");
    }
    co_await conn->Close();
  });
}

TEST(ConnTest, APongNeverHoldsUpTheReadWhileAWriteIsStalled) {
  RunLoop(
      [](asio::io_context& io) -> asio::awaitable<void> {
        Listener listener(io.get_executor());
        bool full = false;
        SpawnPeer(io.get_executor(), [&]() -> asio::awaitable<void> {
          tcp::socket s = co_await listener.Accept();
          co_await Upgrade(s);
          // Never read; the pipe is full once the queued bytes stop growing.
          std::size_t queued = 0;
          // Polls the bytes waiting unread; three polls in a row that repeat the same non-zero
          // count are taken to mean the client cannot push any more. Zero does not count, since
          // the client may not have started writing.
          for (int stable = 0; stable < 3;) {
            co_await Sleep(50ms);
            const std::size_t now = s.available();
            stable = now > 0 && now == queued ? stable + 1 : 0;
            queued = now;
          }
          full = true;
          co_await Write(s, ServerFrame(9, true, "ping") + ServerFrame(1, true, "after the ping"));
          co_await Sleep(5000ms);
        });
        auto conn = co_await MustDial(listener.Url());
        // The writer holds the lock in a write the peer never reads; it has no deadline.
        std::optional<Status> written;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              // 32 MiB, meant to exceed what the socket buffers take. It is a local of this
              // coroutine, so the payload lives as long as the write that uses it.
              const std::string big(32 << 20, 'w');
              written = co_await conn->WriteMessage(Opcode::kBinary, big);
            },
            asio::detached);
        while (!full) co_await Sleep(10ms);
        // The pong waits for the write in progress; the read goes on.
        EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "message: after the ping");
        EXPECT_FALSE(written.has_value());
        co_await conn->Close();
        for (int i = 0; i < 200 && !written; ++i) co_await Sleep(10ms);
        EXPECT_TRUE(written.has_value() && !written->ok());
      },
      30s);
}

TEST(ConnTest, CloseEndsAPendingReadWithAClosedConnectionError) {
  // With drop the Conn may be destroyed before the pending read has resumed, so that read must be
  // able to finish without it.
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "connection dropped" : "connection kept");
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      Listener listener(io.get_executor());
      Scripted script;
      ServeScripted(io, listener, script);
      auto conn = co_await MustDial(listener.Url());
      std::optional<Result<Message>> read;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { read = co_await conn->ReadMessage(); },
          asio::detached);
      co_await Sleep(50ms);
      co_await conn->Close();
      // The connection may go away while the read still has to resume.
      if (drop) conn.reset();
      for (int i = 0; i < 100 && !read; ++i) co_await Sleep(10ms);
      EXPECT_TRUE(read.has_value());
      const std::string closedText =
          "read " + script.clientName + ": use of closed network connection";
      if (read) {
        // Uses the error's text directly, since TextOf needs a Conn and with drop there is none
        // left.
        EXPECT_EQ(read->ok() ? "message" : read->error().Text(), closedText);
        EXPECT_TRUE(!read->ok() && read->error().Kind() == ErrorKind::kClosed);
      }
      if (!drop) {
        // Of the same kind as a peer's close, told apart by PeerClose staying empty.
        EXPECT_FALSE(conn->PeerClose().has_value());
        EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "error: " + closedText);
      }
      co_await WaitFor(script.finished);
      // Close shuts the connection without sending a close frame; a caller that wants one writes
      // it with kClose first.
      EXPECT_TRUE(script.frames.empty());
    });
  }
}

TEST(ConnTest, WritesAfterACloseFrameFail) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    Scripted script;
    ServeScripted(io, listener, script);
    auto conn = co_await MustDial(listener.Url());
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kClose, std::string("\x03\xe8", 2))).ok());
    for (Opcode op : {Opcode::kText, Opcode::kPing, Opcode::kClose}) {
      const Status st = co_await conn->WriteMessage(op, "");
      EXPECT_EQ(st.ok() ? "ok" : st.error().Text(), "websocket: close sent");
    }
    // The size check comes before the check for a sent close, so an oversized ping gets this error
    // and not "close sent".
    const Status tooLong = co_await conn->WriteMessage(Opcode::kPing, std::string(126, 'p'));
    EXPECT_EQ(tooLong.ok() ? "ok" : tooLong.error().Text(), "websocket: invalid control frame");
    co_await conn->Close();
    co_await WaitFor(script.finished);
    EXPECT_EQ(script.frames.size(), 1u);
  });
}

// A transport without a network: reads hand out scripted chunks, writes are collected, and
// operation number `failAt` (reads and writes counted together, from 1) fails.
class FakeTransport final : public net::Transport {
 public:
  // A failAt of 0 or less fails nothing, because the count is raised to 1 before the first
  // comparison.
  FakeTransport(asio::any_io_executor ex, std::vector<std::string> chunks, int failAt)
      : ex_(std::move(ex)), chunks_(std::move(chunks)), failAt_(failAt) {}

  asio::any_io_executor Executor() override { return ex_; }
  asio::awaitable<net::IoResult> ReadSome(asio::mutable_buffer buffer,
                                          asio::cancellation_slot) override {
    if (++ops_ == failAt_) co_return net::IoResult{asio::error::connection_reset, 0};
    // Past the last chunk each read reports the end of the stream. These reads count as operations
    // too.
    if (next_ == chunks_.size()) co_return net::IoResult{asio::error::eof, 0};
    std::string& chunk = chunks_[next_];
    // Copies as much as fits. The rest stays in the chunk for the next read, and a read does not
    // run over into the next chunk.
    const std::size_t n = asio::buffer_copy(buffer, asio::buffer(chunk));
    chunk.erase(0, n);
    if (chunk.empty()) ++next_;
    co_return net::IoResult{{}, n};
  }
  asio::awaitable<net::IoResult> Write(asio::const_buffer buffer,
                                       asio::cancellation_slot slot) override {
    if (++ops_ == failAt_) co_return net::IoResult{asio::error::connection_reset, 0};
    if (writeStall_ > 0ms) {
      // A peer that pauses its reading: the write waits, or is cut off by its deadline.
      asio::steady_timer pause(ex_, std::exchange(writeStall_, 0ms));
      // The slot passes the caller's cancellation on to the timer. A cancelled wait gives an error
      // here, and the write then ends with operation_aborted and nothing recorded. The stall is
      // cleared as it is taken, so later writes are not held up.
      const auto [ec] = co_await pause.async_wait(
          asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
      if (ec) co_return net::IoResult{asio::error::operation_aborted, 0};
    }
    written_.append(static_cast<const char*>(buffer.data()), buffer.size());
    writeSizes_.push_back(buffer.size());
    co_return net::IoResult{{}, buffer.size()};
  }
  // Succeeds without counting as an operation, so the numbers for failAt cover reads and writes
  // alone.
  asio::awaitable<boost::system::error_code> Shutdown(asio::cancellation_slot) override {
    co_return boost::system::error_code{};
  }
  void Close() override {}
  const std::string& Name() const override { return name_; }

  int Ops() const { return ops_; }
  // The next write takes this long.
  void StallNextWrite(std::chrono::milliseconds d) { writeStall_ = d; }
  const std::string& Written() const { return written_; }
  // The size of each write, in order.
  const std::vector<std::size_t>& WriteSizes() const { return writeSizes_; }

 private:
  asio::any_io_executor ex_;
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  int failAt_;
  int ops_ = 0;
  std::chrono::milliseconds writeStall_{0};
  std::string written_;
  std::vector<std::size_t> writeSizes_;
  std::string name_ = "fake";
};

// The frames in `bytes`, unmasked; fails the test on a frame cut short.
std::vector<ClientFrame> SplitClientFrames(std::string_view bytes) {
  std::vector<ClientFrame> frames;
  while (!bytes.empty()) {
    ClientFrame f;
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes.at(1));
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0f;
    f.masked = (b1 & 0x80) != 0;
    std::size_t at = 2;
    std::uint64_t n = b1 & 0x7f;
    // Lengths up to 125 stand in the 7 bits; 126 means a 2-byte length follows, 127 an 8-byte one.
    // A masked 1000-byte frame has the 7-bit value 126, then 03 e8, then 4 mask bytes: 8 bytes
    // before the payload.
    const int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (extra > 0) n = 0;
    for (int i = 0; i < extra; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes.at(at++));
    const std::string_view mask = bytes.substr(at, f.masked ? 4 : 0);
    at += mask.size();
    if (bytes.size() < at + n) {
      ADD_FAILURE() << "frame cut short";
      break;
    }
    f.payload = bytes.substr(at, n);
    // The mask repeats every 4 bytes, and i & 3 is i modulo 4. XOR with the same bytes undoes the
    // masking.
    for (std::size_t i = 0; i < f.payload.size() && f.masked; ++i) f.payload[i] ^= mask[i & 3];
    frames.push_back(std::move(f));
    bytes.remove_prefix(at + n);
  }
  return frames;
}

// The messages of a batch go out framed as one by one, but whole frames share writes of at most
// 16 KB; a failed write stops the batch and counts only the messages that went out whole.
TEST(ConnTest, WriteMessagesPacksWholeFramesIntoFewWrites) {
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    int failAt;                       // the transport's operation that fails, -1 none
    std::vector<std::size_t> writes;  // the sizes of the writes made
    std::size_t written;              // messages reported written
  };
  auto many = [](std::size_t count, std::size_t size) {
    std::vector<std::string> m;
    for (std::size_t i = 0; i < count; ++i)
      m.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    return m;
  };
  // A masked frame with a payload up to 125 has 6 header bytes, so the first case is 3 + 6, 0 + 6
  // and 5 + 6. In the long case a message takes 4104 + 912 = 5016 bytes; three make 15048, and the
  // next 4104-byte frame would pass 16384, so it opens the second write.
  const std::vector<Case> cases = {
      {"small messages: one write", {"one", "", "three"}, -1, {9 + 6 + 11}, 3},
      {"nothing to write", {}, -1, {}, 0},
      // 1008 bytes a frame: 16 fit in 16 KB, the 17th starts the next write.
      {"over 16 KB: full writes then the rest", many(40, 1000), -1, {16128, 16128, 8064}, 40},
      // Each 5000-byte message is a 4096-byte frame and a 904-byte one (8 header bytes each).
      {"long messages: frames split across writes", many(4, 5000), -1, {15048, 5016}, 4},
      {"the second write fails", many(40, 1000), 2, {16128}, 16},
      {"the first write fails", many(3, 10), 1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      auto fake =
          std::make_unique<FakeTransport>(io.get_executor(), std::vector<std::string>{}, c.failAt);
      // Kept to look into the transport after conn takes ownership of it; valid as long as conn
      // holds it.
      FakeTransport* f = fake.get();
      auto conn = internal::NewConn(std::move(fake), "");
      const WriteOutcome out = co_await conn->WriteMessages(Opcode::kText, c.messages, 5s);
      EXPECT_EQ(f->WriteSizes(), c.writes);
      EXPECT_EQ(out.written, c.written);
      if (c.failAt < 0) {
        EXPECT_TRUE(out.status.ok()) << out.status.error().Text();
      } else {
        EXPECT_EQ(out.status.ok() ? "ok" : out.status.error().Text(),
                  "write fake: connection reset by peer");
        // One failed write ends writing for the connection, so this one is refused.
        const Status later = co_await conn->WriteMessage(Opcode::kText, "later");
        EXPECT_EQ(later.ok() ? "ok" : later.error().Text(), "websocket: close sent");
      }
      // Reassembled, the frames give back the messages written, in order.
      std::vector<std::string> got;
      for (const ClientFrame& frame : SplitClientFrames(f->Written())) {
        EXPECT_TRUE(frame.masked);
        EXPECT_LE(frame.payload.size(), 4096u);
        // Opcode 1 opens a message and 0 continues the last one. An empty message still adds an
        // entry, since its frame has opcode 1.
        if (frame.opcode == 1) {
          got.emplace_back();
        } else {
          EXPECT_EQ(frame.opcode, 0);
          EXPECT_FALSE(got.empty());
        }
        if (!got.empty()) got.back() += frame.payload;
      }
      // With the second write failing, the 16 messages of the first one are expected: they are
      // what was reported as written and what got through.
      const std::vector<std::string> want(c.messages.begin(), c.messages.begin() + c.written);
      EXPECT_EQ(got, want);
      co_await conn->Close();
    });
  }
}

// A ping that arrives while the peer has paused its reading (a burst of answers filled the
// pipe): its pong may have to wait for room as long as a data frame would.
TEST(ConnTest, APongWaitingForRoomGetsTheWriteDeadline) {
  struct Case {
    std::string name;
    std::chrono::milliseconds writeWait;  // of the last write deadline set
    std::chrono::milliseconds pause;      // of the peer, while the pong is written
    bool pongWritten;                     // and the connection still writes
  };
  // The pong gets whichever ends later, the last write deadline or a second of its own. 1500 ms
  // fits within the 2950 ms left of 3000; 600 ms is past the 100 ms deadline but within the
  // second; 1300 ms is beyond both the second and the 950 ms left of 1000.
  const std::vector<Case> cases = {
      {"pause longer than a second, shorter than the write deadline", 3000ms, 1500ms, true},
      {"short write deadline: the pong still gets its second", 100ms, 600ms, true},
      {"pause past the write deadline", 1000ms, 1300ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      auto fake = std::make_unique<FakeTransport>(
          io.get_executor(),
          std::vector<std::string>{ServerFrame(9, true, "ping") + ServerFrame(1, true, "next")},
          /*failAt=*/-1);
      FakeTransport* f = fake.get();
      auto conn = internal::NewConn(std::move(fake), "");
      conn->SetWriteDeadline(Clock::now() + c.writeWait);
      co_await Sleep(50ms);  // the deadline was set a while before the ping
      f->StallNextWrite(c.pause);
      // The pong's fate does not show in this read, even when its write fails.
      EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "message: next");

      // Replaces the earlier deadline, which may have passed, and leaves room for the answer to
      // wait for the pong's write.
      conn->SetWriteDeadline(Clock::now() + 5s);
      const Status answer = co_await conn->WriteMessage(Opcode::kText, "answer");
      if (c.pongWritten) {
        EXPECT_TRUE(answer.ok()) << answer.error().Text();
        // The pong (masked, so only its head is fixed) and then the answer.
        EXPECT_EQ(f->Written().substr(0, 2), std::string("\x8a\x84", 2));
        // The pong has 2 header bytes, 4 mask bytes and 4 of "ping", the answer 2, 4 and 6: 22 in
        // all. 8a 84 above is FIN with opcode 10, then the mask bit with length 4.
        EXPECT_EQ(f->Written().size(), 2 + 4 + 4 + 2 + 4 + 6);
      } else {
        // The pong's failure broke the connection; the next write tells it.
        EXPECT_EQ(answer.ok() ? "ok" : answer.error().Text(), "write fake: i/o timeout");
      }
      co_await conn->Close();
    });
  }
}

TEST(ConnTest, AFailureAtAnyOperationEndsCleanly) {
  const std::string reset = "connection reset by peer";
  int total = 0;  // operations of the whole session, counted by the run without a failure
  // Run 0 fails nothing and counts the operations; runs 1 to 7 then fail each of them in turn.
  for (int failAt = 0; failAt == 0 || failAt <= total; ++failAt) {
    SCOPED_TRACE(failAt);
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      // Each chunk takes one read. By the time the peer's close arrives the client has sent its
      // own, so it writes no answer and the count stays at 7.
      const std::vector<std::string> chunks = {
          ServerFrame(9, true, "ping") + ServerFrame(1, false, "hello "),
          ServerFrame(0, true, "world"),
          CloseFrame(1000, ""),
      };
      auto fake = std::make_unique<FakeTransport>(io.get_executor(), chunks, failAt);
      FakeTransport* f = fake.get();
      auto conn = internal::NewConn(std::move(fake), "");
      std::vector<std::string> outcomes;
      auto status = [](const Status& s) { return s.ok() ? std::string("ok") : s.error().Text(); };
      // 5000 bytes take two frames, and WriteMessage writes them one at a time: operations 1 and
      // 2.
      outcomes.push_back(
          status(co_await conn->WriteMessage(Opcode::kText, std::string(5000, 't'))));
      outcomes.push_back(TextOf(co_await conn->ReadMessage(), *conn));
      outcomes.push_back(
          status(co_await conn->WriteMessage(Opcode::kClose, std::string("\x03\xe8", 2))));
      outcomes.push_back(TextOf(co_await conn->ReadMessage(), *conn));
      co_await conn->Close();
      if (failAt == 0) total = f->Ops();

      // Each failure has to be told exactly once: with failAt 4 the pong's write fails, the first
      // read still gives "hello world", and the next write reports the reset.
      int resets = 0;
      bool writeFailed = false;
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const std::string& o = outcomes[i];
        // A read failure stays with the connection, so the second read repeats it; that repeat is
        // not counted as a second report.
        const bool repeated = i == 3 && o == outcomes[1];
        if (o.ends_with(reset) && !repeated) ++resets;
        if (i % 2 == 0) {  // writes
          if (writeFailed) {
            EXPECT_EQ(o, "websocket: close sent");
          } else if (o != "ok") {
            EXPECT_EQ(o, "write fake: " + reset);
          }
        }
        // A failed write ends writing for good.
        writeFailed = writeFailed || o.ends_with("write fake: " + reset);
      }
      // The read never fails for its pong's write: the next write tells that failure.
      const std::set<std::string> firstRead = {"message: hello world",
                                               "error: read fake: " + reset};
      EXPECT_TRUE(firstRead.contains(outcomes[1])) << outcomes[1];
      if (outcomes[1] == "message: hello world") {
        const std::set<std::string> secondRead = {"close: websocket: close 1000 (normal)",
                                                  "error: read fake: " + reset};
        EXPECT_TRUE(secondRead.contains(outcomes[3])) << outcomes[3];
      } else {
        EXPECT_EQ(outcomes[3], outcomes[1]);  // the first failure stays
      }
      EXPECT_EQ(resets, failAt > 0 ? 1 : 0) << ::testing::PrintToString(outcomes);
      if (failAt == 0) {
        EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "message: hello world", "ok",
                                                      "close: websocket: close 1000 (normal)"}));
      }
    });
  }
  EXPECT_EQ(total, 7);  // two frames, a read, the pong, a read, the close, a read
}

}  // namespace
}  // namespace dramlet::ws
