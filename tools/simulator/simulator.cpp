/*
 * Serves the controller lookup and the WebSocket session over TLS on one loopback port, with
 * coroutines that all run on the one thread in RunSimulator, so shared state needs no locks.
 * Server::Accept starts a serve coroutine for each connection; serve answers plain requests in a
 * loop and hands an accepted upgrade to runSession. There one coroutine reads and counts answers
 * while play sends the scenario steps. The two meet in Session: whoever changes its state sets the
 * field first and then calls notify, which makes waitUntil test its condition again.
 */
#include "simulator/simulator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "common/tool_args.h"

namespace dramlet::tools {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using net::awaitable;
using net::use_awaitable;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

constexpr std::string_view kLookupPrefix = "/v1/simulator/";
constexpr std::string_view kSessionSuffix = "/clientconnections";
constexpr auto kTlsHandshakeTime = std::chrono::seconds(10);
// Also limits how long a kept-alive connection may sit idle, because the clock starts before the
// next request has begun to arrive.
constexpr auto kRequestTime = std::chrono::seconds(60);
constexpr auto kShutdownTime = std::chrono::seconds(2);
constexpr auto kCloseAnswerTime = std::chrono::seconds(5);
constexpr auto kTeardownGrace = std::chrono::milliseconds(300);

// One JSON object per line on stdout, flushed at once so a reader sees it live.
void record(std::string_view key, const json::value& value) {
  json::object line;
  line[key] = value;
  std::cout << json::serialize(line) << std::endl;
}

void recordText(std::string_view key, std::string_view text) {
  record(key, json::value(json::string(text)));
}

// Writes one of three forms: text that is not JSON goes quoted under "answer_text", one-line JSON
// goes in untouched, and JSON with line breaks is serialised again, since a record must stay on
// one line.
void recordAnswer(std::string_view message, bool binary) {
  boost::system::error_code ec;
  json::value parsed = json::parse(message, ec);
  std::string line;
  if (ec) {
    line = "{\"answer_text\":" + json::serialize(json::string(message));
  } else if (message.find_first_of("\r\n") == std::string_view::npos) {
    // Kept byte for byte, so the client's escapes and number forms stay visible.
    size_t first = message.find_first_not_of(" \t");
    // The text has parsed as JSON, so it holds at least one character that is not blank and
    // neither search can come up empty.
    size_t last = message.find_last_not_of(" \t");
    line = "{\"answer\":" + std::string(message.substr(first, last - first + 1));
  } else {
    line = "{\"answer\":" + json::serialize(parsed);
  }
  if (binary) line += ",\"binary\":true";
  line += "}";
  std::cout << line << std::endl;
}

void recordClose(const websocket::close_reason& why) {
  json::object close;
  close["code"] = static_cast<int>(why.code);
  close["reason"] = std::string_view(why.reason.data(), why.reason.size());
  record("close", close);
}

// Decodes valid escapes and keeps malformed ones as they are: "a%2Fb" becomes "a/b" (2 * 16 + 15 =
// 47, the slash), while "%zz" and a trailing "%4" stay unchanged.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

bool isSessionPath(std::string_view path) {
  // The length test demands a token of at least one character. It also rejects
  // "/v1/simulator/clientconnections", where prefix and suffix would share a slash: it has 31
  // characters, and more than 14 + 18 = 32 are needed.
  return path.size() > kLookupPrefix.size() + kSessionSuffix.size() &&
         path.starts_with(kLookupPrefix) && path.ends_with(kSessionSuffix);
}

// A session path passes this test as well, so serve must look for an upgrade before it treats a
// request as a lookup.
bool isLookupPath(std::string_view path) {
  return path.size() > kLookupPrefix.size() && path.starts_with(kLookupPrefix);
}

// State of one WebSocket session, held by shared_ptr in the reader, the player and the closing
// coroutine, so it lives until the last of them ends. The stream must stay declared before the
// timer, which is built from the stream's executor.
struct Session {
  explicit Session(TlsStream&& stream) : ws(std::move(stream)), wake(ws.get_executor()) {}
  // Does nothing when nobody waits. No wake-up is lost by that, because waitUntil tests its
  // condition before it suspends.
  void notify() { wake.cancel(); }
  // Records the end of the session once, however many paths notice it.
  void end(std::string_view why) {
    if (ended) return;
    ended = true;
    recordText("end", why);
  }

  WsStream ws;
  net::steady_timer wake;  // cancelled whenever an answer, a close or the reader's end arrives
  // Counts from the start of the session and is never reset, so "wait_answers":3 after an earlier
  // wait for 2 needs just one more.
  int64_t answers = 0;
  bool closeSeen = false;  // the client's close frame has arrived
  bool closing = false;    // the scenario has started the closing handshake
  bool closeDone = false;  // and it has finished, one way or another
  bool readerDone = false;
  bool ended = false;
};

// Waits until `done()` holds or `deadline` passes, whichever is first.
template <typename Done>
awaitable<void> waitUntil(Session& s, Clock::time_point deadline, Done done) {
  // A cancelled timer only means that something changed, so the condition is tested again and the
  // wait resumes towards the same deadline. The error code is dropped because expiry and
  // cancellation both lead back to this test. Setting the expiry cancels a pending wait, so only
  // one coroutine, the player, may wait on a session.
  while (!done() && Clock::now() < deadline) {
    s.wake.expires_at(deadline);
    boost::system::error_code ec;
    co_await s.wake.async_wait(net::redirect_error(use_awaitable, ec));
  }
}

void reportFailure(std::string_view what, std::exception_ptr e) {
  // A null pointer means the coroutine ended normally.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::cerr << "dramlet-simulator: " << what << ": " << ex.what() << std::endl;
  }
}

// Keeps references to the context, the TLS settings and the configuration, so all three must
// outlive it; RunSimulator holds them in the same scope until the context has stopped.
class Server {
 public:
  Server(net::io_context& ioc, ssl::context& tls, const SimulatorConfig& config, unsigned port)
      : ioc_(ioc), tls_(tls), config_(config), port_(port) {}

  // Owns the acceptor for as long as it runs. Connections are served side by side, so a lookup is
  // answered while a session plays. A failure in one connection is only reported, but a failed
  // accept leaves this loop and stops the simulator.
  awaitable<void> Accept(tcp::acceptor acceptor) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      // Frames are small and written one by one: without this, a frame written while the
      // client has not yet acknowledged the one before (the upgrade answer, then the first
      // request) waits for its delayed acknowledgement, about 40 ms.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      net::co_spawn(ioc_, serve(std::move(socket)),
                    [](std::exception_ptr e) { reportFailure("connection", e); });
    }
  }

 private:
  awaitable<void> serve(tcp::socket socket) {
    TlsStream stream(beast::tcp_stream(std::move(socket)), tls_);
    beast::get_lowest_layer(stream).expires_after(kTlsHandshakeTime);
    co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);

    // Shared by all requests of the connection, because a read may already have taken in the first
    // bytes of the next request. The parser, in contrast, handles a single message and is made
    // anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 1 << 20 is 1,048,576 bytes. A larger body fails the read, which ends the connection
      // without an answer.
      parser.body_limit(1 << 20);
      beast::get_lowest_layer(stream).expires_after(kRequestTime);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser, net::redirect_error(use_awaitable, ec));
      if (ec) co_return;  // the client went away between requests
      http::request<http::string_body> req = parser.release();
      std::string target(req.target());
      std::string_view path = pathOf(target);

      if (websocket::is_upgrade(req)) {
        if (isSessionPath(path) && config_.badHandshake == 0) {
          // Without this the request limit of 60 seconds would still be running and would cut off
          // a longer session. From here on the WebSocket stream applies its own limits.
          beast::get_lowest_layer(stream).expires_never();
          co_await runSession(std::move(stream), std::move(req));
          // The stream has been moved into the session, so the TLS shutdown below must not run.
          co_return;
        }
        // Paths outside the session endpoint get 404 whatever the options say. The text is chosen
        // by path as well as status, so --bad-handshake 404 on a session path still says that the
        // session was refused.
        int status = isSessionPath(path) ? config_.badHandshake : 404;
        co_await refuse(stream, req, target, status,
                        status == 404 && !isSessionPath(path) ? "no such endpoint\n"
                                                              : "simulation session refused\n");
        break;
      }
      if (req.method() == http::verb::get && isLookupPath(path)) {
        std::string token = percentDecode(path.substr(kLookupPrefix.size()));
        int status = config_.refuseController != 0 ? config_.refuseController : 200;
        record("lookup", {{"token", token}, {"status", status}});
        std::string body;
        if (config_.refuseController != 0) {
          body = "  unknown simulation session\n";
        } else {
          // Uses the port actually bound, so the URL is right even when the system picked a free
          // port.
          body = json::serialize(
              json::object{{"simulatorURL", "wss://127.0.0.1:" + std::to_string(port_) + "/"},
                           {"token", token}});
        }
        co_await respond(stream, req, status,
                         config_.refuseController != 0 ? "text/plain" : "application/json", body);
      } else {
        co_await refuse(stream, req, target, 404, "no such endpoint\n");
      }
      // A refused request ends the loop here too, because refuse has cleared its keep-alive flag.
      if (!req.keep_alive()) break;
    }
    // Bounds the wait for the client's half of the TLS shutdown; a client that never sends it
    // holds the connection for 2 seconds at most.
    beast::get_lowest_layer(stream).expires_after(kShutdownTime);
    boost::system::error_code ignored;
    co_await stream.async_shutdown(net::redirect_error(use_awaitable, ignored));
  }

  awaitable<void> respond(TlsStream& stream, const http::request<http::string_body>& req,
                          int status, std::string_view contentType, std::string body) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(status));
    res.set(http::field::server, "dramlet-simulator");
    res.set(http::field::content_type, contentType);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Sets the content length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    co_await http::async_write(stream, res, use_awaitable);
  }

  awaitable<void> refuse(TlsStream& stream, http::request<http::string_body>& req,
                         const std::string& target, int status, std::string body) {
    record("refused", {{"target", target}, {"status", status}});
    // Must precede respond, which copies this flag into the answer and so tells the client that
    // the connection will close.
    req.keep_alive(false);
    co_await respond(stream, req, status, "text/plain", std::move(body));
  }

  awaitable<void> runSession(TlsStream stream, http::request<http::string_body> req) {
    auto s = std::make_shared<Session>(std::move(stream));
    // The handshake limit covers accepting and closing. There is no idle limit and Beast sends no
    // keep-alive pings, so a long quiet stretch does not end the session and no ping goes out that
    // the scenario did not ask for.
    s->ws.set_option(
        websocket::stream_base::timeout{kTlsHandshakeTime, websocket::stream_base::none(), false});
    // 64 << 20 is 67,108,864 bytes; a longer message makes the reader's read fail and ends the
    // session.
    s->ws.read_message_max(64 << 20);
    // The callback belongs to the stream, which the session owns, so the raw pointer is safe.
    s->ws.control_callback(
        [session = s.get()](websocket::frame_type kind, beast::string_view payload) {
          switch (kind) {
            case websocket::frame_type::ping:
              record("ping", json::string(payload));
              break;
            case websocket::frame_type::pong:
              record("pong", json::string(payload));
              break;
            case websocket::frame_type::close: {
              recordClose(session->ws.reason());
              session->closeSeen = true;
              session->notify();
              break;
            }
          }
        });
    co_await s->ws.async_accept(req, use_awaitable);
    record("connected", {{"target", std::string(req.target())}});

    // Runs beside play, which does the writing; Beast allows one read and one write at the same
    // time on a stream.
    net::co_spawn(ioc_, readAnswers(s),
                  [](std::exception_ptr e) { reportFailure("session reader", e); });
    co_await play(s);
    // The reader is still waiting when the player stopped first, after a close, a drop or a failed
    // write. Closing the socket makes its read fail so that it can finish. The end record here has
    // no effect if play has already written one.
    if (!s->readerDone) {
      beast::get_lowest_layer(s->ws).close();
      s->end(s->closeSeen ? "closed" : "ended by the simulator");
    }
    // Stopping the context makes run return in RunSimulator. Lookups and refused upgrades do not
    // come this way, so they do not use up the one session.
    if (!config_.keepRunning) {
      std::cout.flush();
      ioc_.stop();
    }
  }

  static awaitable<void> readAnswers(std::shared_ptr<Session> s) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      co_await s->ws.async_read(buffer, net::redirect_error(use_awaitable, ec));
      if (ec) {
        // While the scenario closes, the close operation tells how the session ended.
        if (!s->closing) {
          s->end(ec == websocket::error::closed || s->closeSeen ? "closed" : ec.message());
        }
        break;
      }
      // Recorded before the count goes up, so the answer is on stdout before a step waiting for it
      // can go on.
      recordAnswer(beast::buffers_to_string(buffer.data()), !s->ws.got_text());
      buffer.consume(buffer.size());
      ++s->answers;
      s->notify();
    }
    // Tells the player that nothing more will arrive. It ends the waits for sleeps and answers
    // early and stops the remaining steps.
    s->readerDone = true;
    s->notify();
  }

  // Plays the scenario, then waits for the client to end the session.
  awaitable<void> play(std::shared_ptr<Session> session) {
    Session& s = *session;
    auto readerDone = [&s] { return s.readerDone; };
    for (const Step& step : config_.scenario) {
      if (s.readerDone) co_return;
      boost::system::error_code ec;
      switch (step.kind) {
        case Step::Kind::kSend:
          s.ws.text(!step.binary);
          // The buffer only points at the step's text, which stays valid because the configuration
          // outlives the session.
          co_await s.ws.async_write(net::buffer(step.text), net::redirect_error(use_awaitable, ec));
          break;
        case Step::Kind::kSleep:
          // An arriving answer wakes the timer but does not shorten the pause; only the end of the
          // reader does.
          co_await waitUntil(s, Clock::now() + std::chrono::milliseconds(step.number), readerDone);
          break;
        case Step::Kind::kWaitAnswers: {
          // The end of the reader also counts as enough, so no missing answers are reported when
          // the client has left. A real timeout is recorded, and the scenario goes on with the
          // next step.
          auto enough = [&s, &step] { return s.readerDone || s.answers >= step.number; };
          co_await waitUntil(s, Clock::now() + std::chrono::milliseconds(step.timeoutMs), enough);
          if (!enough()) {
            recordText("error", "line " + std::to_string(step.line) + ": " +
                                    std::to_string(s.answers) + " of " +
                                    std::to_string(step.number) + " answers after " +
                                    std::to_string(step.timeoutMs) + " ms");
          }
          break;
        }
        case Step::Kind::kPing:
          co_await s.ws.async_ping(websocket::ping_data(step.text.data(), step.text.size()),
                                   net::redirect_error(use_awaitable, ec));
          break;
        case Step::Kind::kClose: {
          // The close runs on its own: with the reader's read pending, Beast may finish it
          // only at its time limit. Whichever sees the client's close frame first, the control
          // callback or the close operation, records it.
          s.closing = true;
          websocket::close_reason reason(static_cast<websocket::close_code>(step.number),
                                         std::string_view(step.text));
          net::co_spawn(
              ioc_,
              [session, reason]() -> awaitable<void> {
                boost::system::error_code ignored;
                co_await session->ws.async_close(reason,
                                                 net::redirect_error(use_awaitable, ignored));
                // The close frame may have been read even when the teardown after it failed
                // (a client that drops the connection without TLS close_notify).
                if (!session->closeSeen &&
                    session->ws.reason().code != websocket::close_code::none) {
                  recordClose(session->ws.reason());
                  session->closeSeen = true;
                }
                session->closeDone = true;
                session->notify();
              },
              net::detached);
          // Waits up to 5 seconds for the client's close frame, then up to 300 ms more for the
          // operation to finish, so a silent client costs about 5.3 seconds and is recorded as "no
          // close answer". The second wait lets an ordinary teardown complete before runSession
          // closes the socket.
          co_await waitUntil(s, Clock::now() + kCloseAnswerTime,
                             [&s] { return s.closeSeen || s.closeDone; });
          co_await waitUntil(s, Clock::now() + kTeardownGrace, [&s] { return s.closeDone; });
          s.end(s.closeSeen ? "closed" : "no close answer");
          co_return;
        }
        case Step::Kind::kDrop:
          // Closes the TCP socket directly, with neither a WebSocket close frame nor a TLS
          // goodbye. The end is recorded before the reader resumes with its error, so "dropped" is
          // the reason that stands.
          beast::get_lowest_layer(s.ws).close();
          s.end("dropped");
          co_return;
      }
      // Only a send or a ping can set the error here. If the reader has already finished, it has
      // recorded the end, and the failed write would add nothing new.
      if (ec) {
        if (!s.readerDone) {
          recordText("error", "line " + std::to_string(step.line) + ": " + ec.message());
        }
        co_return;
      }
    }
    // No deadline: a scenario without a close or drop step stays connected until the client ends
    // the session.
    co_await waitUntil(s, Clock::time_point::max(), readerDone);
  }

  net::io_context& ioc_;
  ssl::context& tls_;
  const SimulatorConfig& config_;
  unsigned port_;
};

}  // namespace

int RunSimulator(const SimulatorConfig& config) {
  try {
    net::io_context ioc(1);
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain_file(config.certFile);
    tls.use_private_key_file(config.keyFile, ssl::context::pem);

    // Bound to the loopback address only. Port 0 lets the system choose, and the real number must
    // be read before the acceptor is moved into the coroutine.
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(config.port)));
    unsigned port = acceptor.local_endpoint().port();
    Server server(ioc, tls, config, port);
    // Nothing runs until the context does, so the "listening" record always comes before any
    // record of a connection.
    net::co_spawn(ioc, server.Accept(std::move(acceptor)), [&ioc](std::exception_ptr e) {
      reportFailure("listener", e);
      ioc.stop();
    });

    record("listening", {{"port", port}});
    std::cerr << "dramlet-simulator: listening on wss://127.0.0.1:" << port
              << "/ (controller 127.0.0.1:" << port << ")" << std::endl;
    // Written once the socket is listening, so a client that waits for the file can connect at
    // once; the system queues it until the accept loop starts.
    if (!config.readyFile.empty()) {
      if (Status s = WriteReadyFile(config.readyFile, port); !s) {
        std::cerr << "dramlet-simulator: " << s.error().Text() << std::endl;
        return 1;
      }
    }
    // Returns when a session or the listener stops the context. Failed scenario steps appear in
    // the records on stdout and do not change the exit status.
    ioc.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "dramlet-simulator: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace dramlet::tools
