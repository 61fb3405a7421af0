// The client against an independent server (Beast), over TCP and over TLS with a throwaway CA.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/throwaway_ca.h"
#include "test_util.h"
#include "ws/ws.h"

namespace dramlet::ws {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A read's result: "text <data>", "binary <data>", "close: <text>" when the peer's close
// ended reading, "error: <text>" otherwise.
std::string TextOf(const Result<Message>& r, const Conn& conn) {
  if (r.ok()) return std::string(r->type == Opcode::kText ? "text " : "binary ") + r->data;
  if (!conn.PeerClose()) return "error: " + r.error().Text();
  // The peer's close: of kind kClosed, told by its own text.
  EXPECT_EQ(r.error().Kind(), ErrorKind::kClosed);
  EXPECT_EQ(r.error().Text(), conn.PeerClose()->Text());
  return "close: " + r.error().Text();
}

// What the server saw besides the messages it echoed.
struct Seen {
  std::vector<std::string> pongs;  // payloads of pongs from the client
  std::vector<std::string> pings;  // payloads of pings from the client
  std::string end;  // "closed <code><reason>" (the client's close), "answered <code><reason>"
                    // (the client's answer to the server's close), or the error
};

// Echoes every message with its kind. "ping:P" makes it ping with P first; "close:C:R" makes
// it close with code C and reason R.
template <typename Stream>
asio::awaitable<void> Echo(websocket::stream<Stream>& ws, Seen& seen) {
  // Beast calls this from inside its read operations, so control frames are recorded just while
  // the loop below is reading. The callback holds seen by reference, which therefore has to
  // outlive ws.
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) seen.pongs.emplace_back(payload);
    if (kind == websocket::frame_type::ping) seen.pings.emplace_back(payload);
  });
  ws.read_message_max(0);
  while (true) {
    // A fresh buffer for each message: async_read appends to what the buffer holds, so reusing one
    // unconsumed would echo earlier messages again.
    beast::flat_buffer buffer;
    // as_tuple hands the error back as a value, so the end of the connection is recorded in
    // seen.end instead of being thrown out of the coroutine.
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Over TLS the teardown after the close handshake may fail once the client has hung up;
      // the close frame it got is what counts.
      const bool gotClose = ws.reason().code != websocket::close_code::none;
      seen.end = gotClose
                     ? "closed " + std::to_string(ws.reason().code) + ws.reason().reason.c_str()
                     : ec.message();
      co_return;
    }
    const std::string data = beast::buffers_to_string(buffer.data());
    if (data.starts_with("ping:")) {
      co_await ws.async_ping(websocket::ping_data(data.substr(5)), asio::use_awaitable);
    } else if (data.starts_with("close:")) {
      // In "close:1011:restarting" the search from index 6 finds the colon at index 10, so the
      // four characters before it are the code and the rest is the reason.
      const std::size_t colon = data.find(':', 6);
      websocket::close_reason reason(
          static_cast<websocket::close_code>(std::stoi(data.substr(6, colon - 6))),
          data.substr(colon + 1));
      // async_close sends the close frame and reads until the client's own close frame arrives, so
      // ws.reason() afterwards holds the client's answer. Its error is dropped; seen.end is built
      // from the reason alone.
      co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
      seen.end = "answered " + std::to_string(ws.reason().code) + ws.reason().reason.c_str();
      co_return;
    }
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.data(), asio::use_awaitable);
  }
}

struct TlsFiles {
  dramlet::testing::ThrowawayCa ca;
  dramlet::testing::ThrowawayCa other;  // a CA the server's certificate does not chain to
};

// Built on the first call and kept for the whole run, so the tests share the same two CAs. If
// making one fails, the initializer throws, the static stays unset and the next call tries again.
const TlsFiles& Files() {
  static const TlsFiles files = [] {
    auto ca = dramlet::testing::MakeThrowawayCa();
    auto other = dramlet::testing::MakeThrowawayCa();
    if (!ca || !other) throw std::runtime_error("throwaway CA failed");
    return TlsFiles{*ca, *other};
  }();
  return files;
}

// Serves one connection (plain or TLS) with Echo.
void ServeEcho(asio::io_context& io, Listener& listener, bool tls, Seen& seen) {
  // The server coroutine runs beside the test's own and keeps references to listener and seen, so
  // both have to live until it has ended.
  SpawnPeer(io.get_executor(), [&io, &listener, tls, &seen]() -> asio::awaitable<void> {
    tcp::socket socket = co_await listener.Accept();
    if (!tls) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      co_await ws.async_accept(asio::use_awaitable);
      co_await Echo(ws, seen);
      co_return;
    }
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(Files().ca.certFile);
    ctx.use_private_key_file(Files().ca.keyFile, asio::ssl::context::pem);
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), ctx);
    // The TLS handshake has to be complete before the WebSocket upgrade can be read from the
    // stream. A failure is noted as "tls: ..." rather than thrown, since a client that rejects the
    // certificate can cause it.
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) {
      seen.end = "tls: " + ec.message();
      co_return;
    }
    co_await ws.async_accept(asio::use_awaitable);
    co_await Echo(ws, seen);
    (void)io;
  });
}

class BeastTest : public ::testing::TestWithParam<bool> {
 protected:
  // OpenSSL takes its default CA file from SSL_CERT_FILE, so the client's default trust becomes
  // the throwaway CA. This has to precede the dial; TearDown removes it so the setting does not
  // reach later tests.
  void SetUp() override { setenv("SSL_CERT_FILE", Files().ca.caFile.c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  bool Tls() const { return GetParam(); }
  std::string Url(const Listener& l, std::string_view path = "/echo") const {
    return l.Url(path, Tls() ? "wss" : "ws");
  }
};

// Returns an open connection or throws. ASSERT_ macros contain a plain return, which a coroutine
// cannot have, so the failure is recorded first and the exception then ends the test body before
// it uses a missing connection.
asio::awaitable<std::unique_ptr<Conn>> MustDial(std::string url) {
  auto r = co_await Dial(std::move(url));
  if (!r) {
    ADD_FAILURE() << "dial failed: " << r.error().Text();
    throw std::runtime_error("dial failed");
  }
  co_return std::move(*r);
}

TEST_P(BeastTest, EchoesMessagesOfEverySize) {
  RunLoop([this](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    Seen seen;
    ServeEcho(io, listener, Tls(), seen);
    auto conn = co_await MustDial(Url(listener));
    // The sizes sit around the limits of framing: 125 is the longest length the 7-bit field holds,
    // and the client cuts messages into frames of 4096 bytes. So 4097 takes two frames, 8193
    // three, and 100000 takes 24 full ones and one of 1696 bytes.
    for (std::size_t size : {0, 1, 125, 4095, 4096, 4097, 8192, 8193, 100000}) {
      for (Opcode type : {Opcode::kText, Opcode::kBinary}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // A cycle of 26 letters does not fit evenly into 4096 bytes, so a swapped or repeated
        // frame shows up as a mismatch.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
        EXPECT_TRUE((co_await conn->WriteMessage(type, data)).ok());
        const std::string want = (type == Opcode::kText ? "text " : "binary ") + data;
        EXPECT_TRUE(TextOf(co_await conn->ReadMessage(), *conn) == want);
      }
    }
    co_await conn->Close();
  });
}

TEST_P(BeastTest, PingsBothWays) {
  RunLoop([this](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    Seen seen;
    ServeEcho(io, listener, Tls(), seen);
    auto conn = co_await MustDial(Url(listener));
    std::vector<std::string> pongs;
    conn->SetPongHandler([&](std::string_view p) {
      pongs.emplace_back(p);
      return Ok();
    });
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kPing, "from the client")).ok());
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kText, "ping:from the server")).ok());
    // The server's ping comes before the echo; the pong to the client's ping before both.
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "text ping:from the server");
    EXPECT_EQ(pongs, std::vector<std::string>{"from the client"});
    // By the time "sync" has come back, the server has read past the client's pong, so seen.pongs
    // can be checked without a further wait.
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kText, "sync")).ok());
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "text sync");
    EXPECT_EQ(seen.pongs, std::vector<std::string>{"from the server"});
    EXPECT_EQ(seen.pings, std::vector<std::string>{"from the client"});
    co_await conn->Close();
  });
}

TEST_P(BeastTest, ServerCloseIsAnswered) {
  RunLoop([this](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    Seen seen;
    ServeEcho(io, listener, Tls(), seen);
    auto conn = co_await MustDial(Url(listener));
    EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kText, "close:1011:restarting")).ok());
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn),
              "close: websocket: close 1011 (internal server error): restarting");
    // The server's close ends once the client's answer is in and the client hangs up.
    co_await conn->Close();
    // Polls for at most 2 s (200 times 10 ms), because the server coroutine fills seen.end in its
    // own time.
    for (int i = 0; i < 200 && seen.end.empty(); ++i) co_await Sleep(10ms);
    // Just the code comes back: the client's answer leaves out the reason "restarting".
    EXPECT_EQ(seen.end, "answered 1011");
  });
}

TEST_P(BeastTest, ClientCloseIsAnswered) {
  RunLoop([this](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    Seen seen;
    ServeEcho(io, listener, Tls(), seen);
    auto conn = co_await MustDial(Url(listener));
    // A close payload is a two-byte code, high byte first, then the reason: 03 e8 is 3 * 256 + 232
    // = 1000, followed by "bye".
    EXPECT_TRUE(
        (co_await conn->WriteMessage(Opcode::kClose, std::string("\x03\xe8", 2) + "bye")).ok());
    EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "close: websocket: close 1000 (normal)");
    co_await conn->Close();
    for (int i = 0; i < 200 && seen.end.empty(); ++i) co_await Sleep(10ms);
    EXPECT_EQ(seen.end, "closed 1000bye");
  });
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BeastTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(TlsTest, NamesAndAddressesOfTheCertificate) {
  setenv("SSL_CERT_FILE", Files().ca.caFile.c_str(), 1);
  // Each host has to be covered by the server's certificate, an address as an address and
  // "localhost" as a name; the IPv6 case also needs a listener on the IPv6 loopback.
  const struct {
    const char* host;
    bool v6;
  } cases[] = {{"127.0.0.1", false}, {"[::1]", true}, {"localhost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      Listener listener(io.get_executor(), c.v6);
      Seen seen;
      ServeEcho(io, listener, true, seen);
      auto conn = co_await MustDial("wss://" + std::string(c.host) + ":" +
                                    std::to_string(listener.Port()) + "/");
      EXPECT_TRUE((co_await conn->WriteMessage(Opcode::kText, "hi")).ok());
      EXPECT_EQ(TextOf(co_await conn->ReadMessage(), *conn), "text hi");
      co_await conn->Close();
    });
  }
  unsetenv("SSL_CERT_FILE");
}

TEST(TlsTest, UntrustedCertificateFailsTheDial) {
  setenv("SSL_CERT_FILE", Files().other.caFile.c_str(), 1);
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    Listener listener(io.get_executor());
    Seen seen;
    ServeEcho(io, listener, true, seen);
    HandshakeAnswer refusal;
    DialOptions options;
    // options keeps the address of refusal, so refusal has to outlive the dial. Its statusCode
    // stays 0 here because TLS fails before any HTTP is exchanged.
    options.refusal = &refusal;
    auto r = co_await Dial(listener.Url("/", "wss"), options);
    EXPECT_FALSE(r.ok());
    if (!r) {
      EXPECT_EQ(r.error().Kind(), ErrorKind::kTls);
      EXPECT_EQ(r.error().Text(),
                "tls: failed to verify certificate: unable to get local issuer certificate");
    }
    EXPECT_EQ(refusal.statusCode, 0) << "no answer to the upgrade";
  });
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace dramlet::ws
