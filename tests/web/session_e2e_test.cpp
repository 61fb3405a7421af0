// Whole sessions over a real wss connection on loopback: the WebSocket client, the handler and
// a Boost.Beast server trusted through a throwaway CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/throwaway_ca.h"
#include "domain/messages.h"
#include "session_fakes.h"
#include "web/handler.h"

namespace dramlet::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::ElementsAre;
using testing::FakeActivityRunner;
using testing::LogRecord;
using ::testing::Pair;
using testing::RunBounded;
using testing::TestLog;

// What the server saw of one client.
struct Seen {
  std::string target;
  std::vector<std::string> received;
  int pings = 0;
  std::string failure;  // the server's own failure, if any
};

// A TLS server on 127.0.0.1 and a free port that serves one connection on its own thread with
// `serve`; every socket operation gives up after a few seconds.
class TlsServer {
 public:
  using Serve = std::function<void(beast::ssl_stream<tcp::socket>&, Seen&)>;

  TlsServer(const dramlet::testing::ThrowawayCa& ca, Serve serve)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain_file(ca.certFile);
    tls_.use_private_key_file(ca.keyFile, asio::ssl::context::pem);
    thread_ = std::thread([this, serve = std::move(serve)] {
      try {
        tcp::socket socket = acceptor_.accept();
        const timeval limit{5, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // A small window: a peer that stops reading stops the client's writes soon.
        const int window = 64 * 1024;
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(asio::ssl::stream_base::server);
        serve(stream, seen_);
      } catch (const std::exception& e) {
        seen_.failure = e.what();
      }
    });
  }
  ~TlsServer() { Join(); }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Waits for the server's thread; what it saw.
  const Seen& Join() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  Seen seen_;
};

class SessionE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = dramlet::testing::MakeThrowawayCa();
    ASSERT_TRUE(made.ok()) << made.error().Text();
    ca_ = new dramlet::testing::ThrowawayCa(made.value());
    setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  }

  void SetUp() override {
    TestLog().Clear();
    options.SessionToken = "tok en";
    options.WebSocket.PingPeriod = std::chrono::milliseconds(50);
    // The activity answers at once, from another thread.
    service.onRun = [this](const domain::ActivityRequest& r, domain::ActivityDone done) {
      TestLog().Note("activity " + r.Id);
      service.Spawn([id = r.Id, done = std::move(done)] { done({id, 200, "<done>"}); });
    };
  }

  static inline dramlet::testing::ThrowawayCa* ca_ = nullptr;
  options::GlobalOptions options;
  FakeActivityRunner service;
  WebHandler handler{&options, &service};
};

// Upgrades, sends one request, reads its response (answering pings meanwhile), then closes
// with `code` and `reason`.
TlsServer::Serve requestThenClose(std::uint16_t code, std::string reason) {
  return [code, reason](beast::ssl_stream<tcp::socket>& stream, Seen& seen) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request);
    seen.target = std::string(request.target());
    websocket::stream<beast::ssl_stream<tcp::socket>&> ws(stream);
    ws.control_callback([&seen](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++seen.pings;
    });
    ws.accept(request);
    ws.text(true);
    ws.write(asio::buffer(
        std::string(R"({"id":"r1","verb":"POST","port":8080,"path":"/x","body":{"a":"<b>"}})")));
    // One response is all the client sends. Pings are answered inside read() and never end it,
    // so waiting here for a ping as well would hang whenever the response comes first.
    beast::flat_buffer message;
    ws.read(message);
    seen.received.push_back(beast::buffers_to_string(message.data()));
    // The client may already have dropped the connection when the teardown runs.
    beast::error_code ignored;
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ignored);
  };
}

TEST_F(SessionE2eTest, RequestAndResponseCrossARealConnectionUntilTheSimulatorCloses) {
  struct Case {
    const char* name;
    std::uint16_t code;
    const char* reason;
    const char* logged;  // the "unexpected close" error, or nullptr
  };
  const Case cases[] = {
      {"normal close", 1000, "", nullptr},
      {"restarting", 1011, "restarting",
       "websocket: close 1011 (internal server error): restarting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog().Clear();
    TlsServer server(*ca_, requestThenClose(c.code, c.reason));
    options.Simulator = "https://127.0.0.1:" + std::to_string(server.Port()) + "/ignored?q=1";

    Status s = RunBounded(handler);
    const Seen& seen = server.Join();

    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(seen.failure, "");
    EXPECT_EQ(seen.target, "/v1/simulator/tok%20en/clientconnections");
    ASSERT_FALSE(seen.received.empty());
    EXPECT_EQ(seen.received[0], domain::marshalSimulatorResponse({"r1", 200, "<done>"}).value());
    const std::vector<domain::ActivityRequest> requests = service.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().Id, "r1");
    EXPECT_EQ(TestLog().Find("successfully connected to simulation").size(), 1u);
    const std::vector<LogRecord> closes = TestLog().Find("unexpected close");
    if (c.logged == nullptr) {
      EXPECT_TRUE(closes.empty());
    } else {
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_THAT(closes[0].fields, ElementsAre(Pair("error", c.logged)));
    }
  }
}

// The simulator asks for about 8 MB of answers and stops reading, so that the client's writer is
// blocked in a write: the interrupt is still taken. The write cannot finish, so after its second
// the connection is dropped (no close frame can follow half a frame), and the session ends
// named by the signal, with no failed write told.
TEST_F(SessionE2eTest, AnInterruptEndsASessionWhoseWriterIsBlocked) {
  constexpr int kRequests = 128;
  options.WebSocket.WriteWait = std::chrono::seconds(10);
  service.onRun = [this](const domain::ActivityRequest& r, domain::ActivityDone done) {
    service.Spawn([id = r.Id, done = std::move(done)] {
      done({id, 200, std::string(64000, 'x')});
    });
  };
  for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    TestLog().Clear();
    TlsServer server(*ca_, [signal = signal](beast::ssl_stream<tcp::socket>& stream, Seen& seen) {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request);
      websocket::stream<beast::ssl_stream<tcp::socket>&> ws(stream);
      ws.accept(request);
      ws.text(true);
      for (int i = 0; i < kRequests; ++i) {
        ws.write(
            asio::buffer(R"({"id":"r)" + std::to_string(i) + R"(","verb":"POST","path":"/x"})"));
      }
      // Not reading from here on: the answers pile up until the client's writes block.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ::kill(::getpid(), signal);
      // Still not reading past the second the write under way gets; then what is left of the
      // connection ends without the client's close.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      beast::flat_buffer message;
      beast::error_code ec;
      while (!ec) {
        ws.read(message, ec);
        if (!ec) ++seen.pings;  // counts the answers read, here
        message.clear();
      }
      seen.failure = ec == websocket::error::closed ? "closed" : "";
    });
    options.Simulator = "https://127.0.0.1:" + std::to_string(server.Port());

    Status s = RunBounded(handler);
    const Seen& seen = server.Join();

    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_NE(seen.failure, "closed") << "a close frame came after half a frame";
    EXPECT_LT(seen.pings, kRequests) << "every answer went out";
    EXPECT_TRUE(TestLog().Find("failed to write a message").empty());
    const std::vector<LogRecord> ended = TestLog().Find("session ended");
    ASSERT_EQ(ended.size(), 1u);
    using Field = std::pair<std::string, std::string>;
    ASSERT_EQ(ended[0].fields.size(), 3u);
    EXPECT_EQ(ended[0].fields[0], Field("cause", "interrupted"));
    EXPECT_EQ(ended[0].fields[1], Field("signal", name));
    EXPECT_EQ(ended[0].fields[2].first, "unanswered");
    EXPECT_NE(ended[0].fields[2].second, "0");
  }
}

TEST_F(SessionE2eTest, RefusedUpgradeIsLoggedAndReturned) {
  TlsServer server(*ca_, [](beast::ssl_stream<tcp::socket>& stream, Seen& seen) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request);
    seen.target = std::string(request.target());
    http::response<http::string_body> answer(http::status::not_found, 11);
    answer.body() = "no such session";
    answer.prepare_payload();
    http::write(stream, answer);
  });
  options.Simulator = "https://127.0.0.1:" + std::to_string(server.Port());

  Status s = RunBounded(handler);
  server.Join();

  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "failed to connect to the simulator: websocket: bad handshake");
  const std::vector<LogRecord> records = TestLog().Find("unable to make a websocket connection");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].fields,
              ElementsAre(Pair("statusCode", "404"), Pair("body", "no such session")));
  EXPECT_TRUE(TestLog().Find("successfully connected to simulation").empty());
}

}  // namespace
}  // namespace dramlet::web
