/*
 * Drives the HTTP client against servers started inside the test process and checks the exact
 * bytes sent, the answer handed back and the wording of each failure. A test starts a server with
 * a handler that maps a received request to an answer, sends a request through the blocking Fetch
 * or through an HttpEngine with a completion, then compares the result with what the server
 * recorded. Servers pick their own ports, so expected texts are built from the port at run time.
 * The HTTPS tests share one throwaway authority and steer trust through the SSL_CERT_FILE
 * environment variable. The engine tests run it both by itself, guarding shared results with a
 * mutex or an atomic, and on a loop the test runs.
 */
#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/throwaway_ca.h"
#include "peers.h"
#include "test_server.h"
#include "url_target.h"

namespace dramlet::http {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Drip;
using testing::Never;
using testing::Raw;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

std::string local(int port, std::string_view path = "/x") {
  return "http://localhost:" + std::to_string(port) + std::string(path);
}

// The two fields are listed in the order in which the wire tests expect to find them, so
// reordering them here breaks the comparisons of raw requests. Callers that need a target no URL
// can give pass "" and then overwrite target.
HttpRequest post(const std::string& url, std::string body = "{}") {
  HttpRequest r;
  r.method = "POST";
  r.target = TargetAt(url);
  r.body = std::move(body);
  r.fields = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  return r;
}

// Sends the same fields as post, Content-Type included, but leaves the body empty; the wire test
// for GET counts on both.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.method = "GET";
  r.target = TargetAt(url);
  r.fields = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  return r;
}

// Gives a success a text of its own, so that a test expecting a failure reports a plain mismatch
// instead of asking a successful result for its error.
std::string errorText(const HttpResult& r) { return r ? "(no error)" : r.error().Text(); }

TEST(HttpExchange, PostGoesOnTheWireWithTheFieldsOfTheSetUp) {
  TestServer server([](const ReceivedRequest&) { return Reply(201, "created"); });
  const auto result = Fetch(post(local(server.Port(), "/a%20b"), R"({"a":"\u003c"})"));
  ASSERT_TRUE(result) << errorText(result);
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, "created");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string host = "localhost:" + std::to_string(server.Port());
  // Comparing the whole raw request pins the order and spelling of the fields as well as their
  // values: Host, User-Agent and Content-Length come first, then the caller's fields in their own
  // order, then Accept-Encoding.
  EXPECT_EQ(requests[0].raw,
            "POST /a%20b HTTP/1.1\r\n"
            "Host: " +
                host +
                "\r\n"
                "User-Agent: " +
                std::string(dramlet::kUserAgent) +
                "\r\n"
                "Content-Length: 14\r\n"
                "Accept: application/json\r\n"
                "Content-Type: application/json\r\n"
                "Accept-Encoding: gzip\r\n"
                "\r\n"
                R"({"a":"\u003c"})");
}

TEST(HttpExchange, GetCarriesNoBodyAndNoLength) {
  TestServer server([](const ReceivedRequest&) { return Reply(200, "{}"); });
  const auto result = Fetch(get(local(server.Port(), "/v1/simulator/t")));
  ASSERT_TRUE(result) << errorText(result);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The expected text ends with the blank line and has no Content-Length, not even one of 0, so a
  // GET that announced an empty body would fail here.
  EXPECT_EQ(requests[0].raw,
            "GET /v1/simulator/t HTTP/1.1\r\n"
            "Host: localhost:" +
                std::to_string(server.Port()) +
                "\r\n"
                "User-Agent: " +
                std::string(dramlet::kUserAgent) +
                "\r\n"
                "Accept: application/json\r\n"
                "Content-Type: application/json\r\n"
                "Accept-Encoding: gzip\r\n"
                "\r\n");
}

TEST(HttpExchange, BodyAndStatusComeBackAsReceived) {
  struct Case {
    const char* name;
    Answer answer;
    std::int64_t wantStatus;
    std::string wantBody;
  };
  // An error status such as 404 or 500 is still a successful exchange: the result holds a value
  // and the caller judges the status. A 307 that names no Location has nowhere to go, so it too is
  // returned as it came, body and all.
  const Case cases[] = {
      {"not found keeps its blanks (trimming is the caller's)", Reply(404, " not found \n"), 404,
       " not found \n"},
      {"no content", Reply(204), 204, ""},
      {"server error", Reply(500, "boom"), 500, "boom"},
      {"gzip decoded", Reply(200, testing::Gzip("zipped body"), {{"Content-Encoding", "gzip"}}),
       200, "zipped body"},
      {"307 without Location is the answer", Reply(307, "stay"), 307, "stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const ReceivedRequest&) { return c.answer; });
    const auto result = Fetch(post(local(server.Port())));
    ASSERT_TRUE(result) << errorText(result);
    EXPECT_EQ(result->status, c.wantStatus);
    EXPECT_EQ(result->body, c.wantBody);
  }
}

TEST(HttpExchange, RedirectsKeepOrDropTheBodyByStatus) {
  struct Case {
    int status;
    std::string wantMethod;
    std::string wantBody;
  };
  // For 301, 302 and 303 the POST turns into a GET and loses its body; 307 and 308 repeat the
  // method and the body as they were.
  const Case cases[] = {
      {301, "GET", ""},           {302, "GET", ""},           {303, "GET", ""},
      {307, "POST", "{\"k\":1}"}, {308, "POST", "{\"k\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&](const ReceivedRequest& r) {
      if (r.target == "/first") return Reply(c.status, "", {{"Location", "/second"}});
      return Reply(200, "done");
    });
    const auto result = Fetch(post(local(server.Port(), "/first"), "{\"k\":1}"));
    ASSERT_TRUE(result) << errorText(result);
    EXPECT_EQ(result->body, "done");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.wantMethod);
    EXPECT_EQ(requests[1].body, c.wantBody);
    // The body {"k":1} is 7 bytes long. Once the body is dropped its length must go with it, or
    // the server would wait for bytes that never come.
    EXPECT_EQ(requests[1].Header("Content-Length"), c.wantBody.empty() ? "" : "7");
    // The Referer is the full URL of the first hop, port included, although the Location that led
    // here was only a path.
    EXPECT_EQ(requests[1].Header("Referer"), local(server.Port(), "/first"));
    EXPECT_EQ(requests[1].Header("Accept"), "application/json");
  }
}

// The cookie's Path=/ covers /home on the same host and port, so the second call would send it if
// cookies outlived an exchange. The server answers with the Cookie field it received, which makes
// the body show what was sent.
TEST(HttpExchange, CookiesLiveOnlyWithinOneExchange) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/login") {
      return Reply(302, "", {{"Location", "/home"}, {"Set-Cookie", "session=abc; Path=/"}});
    }
    return Reply(200, r.Header("Cookie"));
  });
  const auto first = Fetch(post(local(server.Port(), "/login")));
  ASSERT_TRUE(first) << errorText(first);
  EXPECT_EQ(first->body, "session=abc");

  const auto second = Fetch(post(local(server.Port(), "/home")));
  ASSERT_TRUE(second) << errorText(second);
  EXPECT_EQ(second->body, "");
}

TEST(HttpExchange, OnlyTheFiveRedirectCodesAreFollowed) {
  struct Case {
    int status;
    bool followed;
  };
  // Every status is sent with a Location, so the status alone decides whether the client moves on.
  // The codes that are not followed must come back as the answer itself.
  const Case cases[] = {{301, true},  {302, true},  {303, true},  {307, true},  {308, true},
                        {300, false}, {304, false}, {305, false}, {306, false}, {399, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&](const ReceivedRequest& r) {
      if (r.target == "/first") return Reply(c.status, "from first", {{"Location", "/second"}});
      return Reply(200, "from second");
    });
    const auto result = Fetch(post(local(server.Port(), "/first")));
    ASSERT_TRUE(result) << errorText(result);
    EXPECT_EQ(result->status, c.followed ? 200 : c.status);
    // A 304 carries no body, whatever its Content-Length says.
    EXPECT_EQ(result->body, c.followed ? "from second" : c.status == 304 ? "" : "from first");
    // Counting requests catches a client that contacts /second and then still reports the first
    // answer.
    EXPECT_EQ(server.Requests().size(), c.followed ? 2u : 1u);
  }
}

TEST(HttpExchange, RedirectsCarryTheFieldsAndCookiesOfTheirOwnCall) {
  // The first hop sets a cookie for the whole host and one for /login only; the second hop
  // sees the first, with the request's own fields in the order they are always sent.
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/login") {
      return Reply(307, "",
                   {{"Location", "/home"},
                    {"Set-Cookie", "session=abc; Path=/"},
                    {"Set-Cookie", "only=login; Path=/login"}});
    }
    return Reply(200, "home");
  });
  HttpRequest request = post(local(server.Port(), "/login"), "{\"k\":1}");
  // The trace is held by a shared pointer, so what the exchange records can be read here once
  // Fetch has returned.
  request.trace = std::make_shared<ExchangeTrace>();
  const auto result = Fetch(request);
  ASSERT_TRUE(result) << errorText(result);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The trace holds each head as the server received it, and the redirect followed.
  ASSERT_EQ(request.trace->heads.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Rebuilds the request text from the trace: the request line, one line per field, then the
    // blank line and the body. It can equal the raw bytes only if the trace also holds the fields
    // the client adds by itself, such as Host and Accept-Encoding, in the order sent.
    const ExchangeTrace::Head& head = request.trace->heads[i];
    std::string text = head.method + " " + head.target + " " + std::string(head.version) + "\r\n";
    for (const auto& [name, value] : head.fields) text += name + ": " + value + "\r\n";
    EXPECT_EQ(text + "\r\n{\"k\":1}", requests[i].raw);
  }
  ASSERT_EQ(request.trace->redirects.size(), 1u);
  EXPECT_EQ(request.trace->redirects[0].status, 307);
  // The location is kept as the server wrote it, not resolved to a full URL.
  EXPECT_EQ(request.trace->redirects[0].location, "/home");
  const std::string host = "localhost:" + std::to_string(server.Port());
  // Only session=abc appears, because the other cookie is limited to /login and does not match
  // /home. Cookie and Referer stand after the request's own fields and before Accept-Encoding.
  EXPECT_EQ(requests[1].raw,
            "POST /home HTTP/1.1\r\n"
            "Host: " +
                host +
                "\r\n"
                "User-Agent: " +
                std::string(dramlet::kUserAgent) +
                "\r\n"
                "Content-Length: 7\r\n"
                "Accept: application/json\r\n"
                "Content-Type: application/json\r\n"
                "Cookie: session=abc\r\n"
                "Referer: http://" +
                host +
                "/login\r\n"
                "Accept-Encoding: gzip\r\n"
                "\r\n"
                "{\"k\":1}");
}

TEST(HttpExchange, ContentCodingsOtherThanGzipAreUsedAsReceived) {
  struct Case {
    const char* coding;
    std::string body;
    std::string want;
  };
  // Only a coding of exactly gzip is decoded; a list such as "gzip, identity" leaves the body
  // alone. Two gzip members one after the other decode to their joined contents, "onetwo", so
  // decoding must not stop at the end of the first. An empty body marked gzip is an empty result,
  // not bad data.
  const Case cases[] = {
      {"x-custom", "opaque bytes", "opaque bytes"},
      {"br", "\x0b\x02\x80", "\x0b\x02\x80"},
      {"gzip, identity", "as is", "as is"},
      {"gzip", testing::Gzip("one") + testing::Gzip("two"), "onetwo"},
      {"gzip", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    TestServer server([&](const ReceivedRequest&) {
      return Reply(200, c.body, {{"Content-Encoding", c.coding}});
    });
    const auto result = Fetch(post(local(server.Port())));
    ASSERT_TRUE(result) << errorText(result);
    EXPECT_EQ(result->body, c.want);
  }
}

TEST(HttpExchange, AResetInTheMiddleOfTheBodyIsTheReadErrorAlone) {
  TestServer server([](const ReceivedRequest&) {
    // Ten of the 100 promised bytes are sent before the reset, so the head has been read and the
    // failure falls in the body. From that point on the error text no longer carries the method
    // and the URL.
    return testing::Reset("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart of it");
  });
  auto request = post(local(server.Port()));
  request.timeout = 10s;
  EXPECT_EQ(errorText(Fetch(request)),
            "read tcp localhost:" + std::to_string(server.Port()) + ": connection reset by peer");
}

TEST(HttpExchange, AnswersOfManyKindsAreReadWhole) {
  const std::string large(50 << 20, 'x');
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  };
  // These cover the different ways a body's end is found: by Content-Length, by the final
  // zero-size chunk, and by the close of the connection when neither is given. The last case sends
  // a 100 answer first, which must be skipped and not taken for the result.
  const Case cases[] = {
      {"50 MB", Reply(200, large), large},
      {"chunked",
       Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
       "hello world"},
      {"to the end of the stream", Raw("HTTP/1.1 200 OK\r\n\r\nuntil closed"), "until closed"},
      {"after an interim answer",
       Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"),
       "final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const ReceivedRequest&) { return c.answer; }, std::nullopt, false);
    auto request = post(local(server.Port()));
    request.timeout = 60s;
    const auto result = Fetch(request);
    ASSERT_TRUE(result) << errorText(result);
    EXPECT_EQ(result->status, 200);
    // Compares inside EXPECT_TRUE and prints only the size, since EXPECT_EQ would print both
    // bodies on a mismatch, 50 MB each in the first case.
    EXPECT_TRUE(result->body == c.want) << result->body.size() << " bytes";
  }
}

TEST(HttpExchange, ConnectHasALimitOfItsOwn) {
  // A listener that never accepts, its queue filled: the next connection attempt is never
  // answered.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one; getsockname below reads back which.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking sockets let connect return at once, even for the attempts the full queue leaves
    // hanging. They must stay open until Fetch has returned, or the queue could drain.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(s);
  }
  auto request = post("http://127.0.0.1:" + std::to_string(port) + "/x");
  // The connect limit is far below the overall one, so the expected "i/o timeout" can only come
  // from the connect step. Were the limits close together, either could end the exchange and the
  // text would vary.
  request.connectTimeout = 300ms;
  request.timeout = 20s;
  EXPECT_EQ(errorText(Fetch(request)), "Post \"http://127.0.0.1:" + std::to_string(port) +
                                           "/x\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                           ": i/o timeout");
  for (const int s : fillers) close(s);
  close(listener);
}

TEST(HttpExchange, LocalhostIsTriedOnIpv6OnceIpv4Refuses) {
  if (!net::testing::HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  namespace peers = net::testing;
  // The peer's coroutine and the client's engine share this one loop, which runs on the test's own
  // thread, so the result needs no lock.
  boost::asio::io_context io(1);
  // Listening on ::1 alone: the same port on 127.0.0.1 refuses.
  const std::uint16_t port = peers::Serve(
      io,
      [](boost::asio::ip::tcp::socket s) -> boost::asio::awaitable<void> {
        co_await peers::ReadHead(s);
        // Takes the two bytes of the default body "{}" before answering, so that no unread data is
        // left when the peer closes the socket; that could turn the close into a reset.
        co_await peers::ReadExactly(s, 2);
        co_await peers::Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nvia6");
      },
      "::1");
  // Stays empty until the completion has run, which tells an exchange that never finished from one
  // that finished with an error.
  std::optional<HttpResult> result;
  HttpEngine engine(io);
  engine.Submit(post(local(port)), [&](HttpResult r) {
    result.emplace(std::move(r));
    io.stop();
  });
  // Returns when the completion stops the loop, or after 10 s; the check that follows tells the
  // two apart.
  io.run_for(10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << errorText(*result);
  EXPECT_EQ((*result)->body, "via6");
}

TEST(HttpExchange, ABodyLargerThanTheSocketTakesGoesOutWhole) {
  // Far more than the socket buffers hold: the write waits for room, more than once.
  const std::string body(16 << 20, 'b');
  TestServer server([](const ReceivedRequest& r) {
    // Answers with the length and the last byte instead of echoing the body. For 16 MiB that is
    // "16777216 b", so a body cut short shows in the number.
    return Reply(200, std::to_string(r.body.size()) + " " + std::string(1, r.body.back()));
  });
  auto request = post(local(server.Port()), body);
  request.timeout = 60s;
  const auto result = Fetch(request);
  ASSERT_TRUE(result) << errorText(result);
  EXPECT_EQ(result->body, std::to_string(body.size()) + " b");
}

TEST(HttpExchange, TenRedirectsAreFollowedAndTheEleventhFails) {
  // /hop/N redirects to /hop/N+1 until N reaches `hops`.
  for (const int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    TestServer server([hops](const ReceivedRequest& r) {
      // "/hop/" is five characters long, so "/hop/7" gives 7.
      const int n = std::stoi(r.target.substr(5));
      // With hops at 10, the requests for /hop/0 to /hop/9 each redirect and /hop/10 answers,
      // which makes ten redirects. With 11, /hop/10 redirects as well, and that eleventh one must
      // not be followed.
      if (n < hops) return Reply(302, "", {{"Location", "/hop/" + std::to_string(n + 1)}});
      return Reply(200, "arrived");
    });
    const auto result = Fetch(post(local(server.Port(), "/hop/0")));
    if (hops == 10) {
      ASSERT_TRUE(result) << errorText(result);
      EXPECT_EQ(result->body, "arrived");
    } else {
      // The error names the URL the caller asked for, not the hop at which following stopped.
      EXPECT_EQ(errorText(result),
                "Post \"" + local(server.Port(), "/hop/0") + "\": stopped after 10 redirects");
    }
  }
}

TEST(HttpExchange, FailuresNameMethodUrlAndCause) {
  const int refused = testing::ClosedPort();
  struct Case {
    const char* name;
    HttpRequest request;
    std::string want;
    ErrorKind kind = ErrorKind::kOther;
  };
  // The two bad ports fail at different stages. 70000 gets as far as dialling, so its text has the
  // method and URL in front; -1 is rejected while the URL is parsed, so its text starts with
  // "parse" instead. Cases that give no kind expect kOther.
  const Case cases[] = {
      {"refused", post(local(refused)),
       "Post \"" + local(refused) + "\": dial tcp localhost:" + std::to_string(refused) +
           ": connection refused",
       ErrorKind::kNoListener},
      {"port above 65535", post(local(70000)),
       "Post \"http://localhost:70000/x\": dial tcp localhost:70000: invalid port"},
      {"negative port",
       [] {
         // The target is filled in by hand to hold the port -1; post("") only supplies the method,
         // body and fields.
         auto r = post("");
         r.target = {"http", "localhost", -1, "/x"};
         return r;
       }(),
       "parse \"http://localhost:-1/x\": invalid port \":-1\" after host"},
      {"shown url replaces the real one",
       [&] {
         auto r = get("http://localhost:" + std::to_string(refused) + "/secret");
         // Replaces the path in error texts only from the slash on: the host and port stay
         // visible, while /secret must not appear.
         r.shownPath = "/<hidden>";
         return r;
       }(),
       "Get \"http://localhost:" + std::to_string(refused) +
           "/<hidden>\": dial tcp localhost:" + std::to_string(refused) + ": connection refused",
       ErrorKind::kNoListener},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult result = Fetch(c.request);
    EXPECT_EQ(errorText(result), c.want);
    // The comparison above has already failed if the exchange succeeded; this only keeps the test
    // from reading an error that is not there.
    if (!result) {
      EXPECT_EQ(result.error().Kind(), c.kind);
    }
  }
}

TEST(HttpExchange, TimeLimitNotesWhetherTheHeadOrTheBodyWasAwaited) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/silent") return Never();
    if (r.target == "/drip")
      return Drip("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(100, 'a'), 20ms);
    // The head and a part of the promised body, then nothing more.
    return Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true);
  });
  auto silent = post(local(server.Port(), "/silent"));
  silent.timeout = 300ms;
  EXPECT_EQ(errorText(Fetch(silent)),
            "Post \"" + local(server.Port(), "/silent") +
                "\": request timed out (time limit exceeded while awaiting headers)");

  // Every byte of the head arrives in time, but the head as a whole does not.
  auto drip = post(local(server.Port(), "/drip"));
  // The head is 124 bytes at 20 ms each, about 2.5 s, so a limit that started afresh with each
  // byte would never fire. The limit has to cover the head as a whole.
  drip.timeout = 300ms;
  EXPECT_EQ(errorText(Fetch(drip)),
            "Post \"" + local(server.Port(), "/drip") +
                "\": request timed out (time limit exceeded while awaiting headers)");

  // Three of the ten promised bytes arrive, so the limit strikes during the body. The text then
  // names the body and leaves out the method and URL, as other read errors do.
  auto partial = post(local(server.Port(), "/partial"));
  partial.timeout = 300ms;
  EXPECT_EQ(errorText(Fetch(partial)),
            "request timed out (time limit or cancellation while reading body)");
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or 0 when it cannot be read.
long statusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matching the colon too keeps a name from matching a longer one that begins with it. stol
    // skips the blanks before the number and stops at the unit after it.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Heads that trickle in, each byte long before any limit would notice it: the overall limit
// cuts every exchange, none before its time, and memory stays flat while the bytes arrive.
TEST(HttpEngine, TrickledHeadsAreEachCutByTheOverallLimit) {
  constexpr std::size_t kExchanges = 20;
  constexpr auto kLimit = 1s;
  // Unhindered, each head would take about 20 s.
  TestServer server([](const ReceivedRequest&) {
    return Drip("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'a'), 100ms);
  });
  const std::string url = local(server.Port(), "/drip");
  // Guards texts and took, which the completions fill while this thread waits. All of these are
  // declared outside the block, so they outlive the engine whose completions refer to them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<std::chrono::steady_clock::duration> took;
  {
    HttpEngine engine;
    // Taken once, before the first Submit, so a measured time can come out longer than the
    // exchange really took but not shorter. That keeps the lower bound checked at the end fair.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kExchanges; ++i) {
      HttpRequest request = post(url);
      request.timeout = kLimit;
      engine.Submit(std::move(request), [&](HttpResult r) {
        std::lock_guard lock(mu);
        texts.push_back(errorText(r));
        took.push_back(std::chrono::steady_clock::now() - start);
        cv.notify_all();
      });
    }
    ASSERT_TRUE(server.WaitForRequests(kExchanges, 10s));
    // From here on, VmHWM is the peak resident size since every exchange awaits its head.
    const long settled = statusKib("VmRSS");
    // On Linux, writing 5 here resets the peak resident size to the current one; without it VmHWM
    // would still hold the peak of earlier tests, such as the one with 50 MB answers. The
    // temporary stream is flushed and closed at the end of this statement, so the reset takes
    // effect before the wait begins.
    std::ofstream("/proc/self/clear_refs") << "5";
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return texts.size() == kExchanges; }));
    // A reading of 0 means the status file gave no value, and the growth worked out below would
    // mean nothing.
    ASSERT_GT(settled, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const long peak = statusKib("VmHWM");
    // A sanitizer's allocator holds freed memory back for a while: its RSS says nothing here.
    EXPECT_LT(peak - settled, 1024)
        << "KiB grown while the heads trickled in: " << settled << " -> " << peak;
#endif
  }
  const std::string want =
      "Post \"" + url + "\": request timed out (time limit exceeded while awaiting headers)";
  // Both vectors are appended to under one lock, so an index refers to the same exchange in each,
  // though not to the order of submission.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], want);
    EXPECT_GE(took[i], kLimit);
  }
}

TEST(HttpExchange, BodyFailuresAreTheReadErrorAlone) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  // The first case promises ten bytes and delivers three. The second delivers all eight it
  // promises, so its failure comes from decoding and not from the length.
  const Case cases[] = {
      {"connection closed early", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "unexpected end of body"},
      {"bad gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip",
       "bad gzip data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server closes the connection after the bytes (no more requests are read).
    TestServer server([&](const ReceivedRequest&) { return Raw(c.raw); });
    auto request = post(local(server.Port()));
    request.timeout = 5s;  // bounds the wait should the connection stay open
    EXPECT_EQ(errorText(Fetch(request)), c.want);
  }
}

// Makes one throwaway authority for the whole suite and points SSL_CERT_FILE at it before each
// test. Setting it per test matters, because a test may replace the value, and clearing it
// afterwards keeps it from reaching other tests in the process.
class HttpsExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = testing::MakeThrowawayCa();
    ASSERT_TRUE(made) << made.error().Text();
    ca_ = new testing::ThrowawayCa(std::move(made).value());
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override { setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  static TestServer::Tls tls() { return {ca_->certFile, ca_->keyFile}; }
  static inline testing::ThrowawayCa* ca_ = nullptr;
};

TEST_F(HttpsExchange, TrustsTheRootsNamedBySslCertFile) {
  TestServer server([](const ReceivedRequest&) { return Reply(200, "secure"); }, tls());
  const auto result = Fetch(get("https://localhost:" + std::to_string(server.Port()) + "/"));
  ASSERT_TRUE(result) << errorText(result);
  EXPECT_EQ(result->body, "secure");
}

TEST_F(HttpsExchange, RefusesAServerTheRootsDoNotVouchFor) {
  TestServer server([](const ReceivedRequest&) { return Reply(200, "secure"); }, tls());
  auto other = testing::MakeThrowawayCa();
  ASSERT_TRUE(other) << other.error().Text();
  // Puts an unrelated authority in place of the one that signed the server's certificate. The
  // client has to take its roots from the variable as it stands now: roots kept from an earlier
  // test in the same process would accept this server.
  setenv("SSL_CERT_FILE", other->caFile.c_str(), 1);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
  EXPECT_EQ(errorText(Fetch(get(url))),
            "Get \"" + url +
                "\": tls: failed to verify certificate: unable to get local issuer "
                "certificate");
}

TEST_F(HttpsExchange, RefusesACertificateForAnotherName) {
  const auto name = net::testing::LoopbackHostName();
  if (!name) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
  TestServer server([](const ReceivedRequest&) { return Reply(200, "secure"); }, tls());
  const std::string url = "https://" + *name + ":" + std::to_string(server.Port()) + "/";
  const HttpResult result = Fetch(get(url));
  EXPECT_EQ(errorText(result), "Get \"" + url + "\": tls: certificate is not valid for " + *name);
  if (!result) {
    EXPECT_EQ(result.error().Kind(), ErrorKind::kTls);
  }
}

TEST_F(HttpsExchange, HandshakeHasALimitOfItsOwn) {
  // A plain HTTP server waits for a request head that a TLS client never sends.
  TestServer server([](const ReceivedRequest&) { return Reply(200); });
  auto request = get("https://127.0.0.1:" + std::to_string(server.Port()) + "/");
  // The TCP connection is accepted, so the connect limit plays no part, and the overall limit is
  // 50 times longer. Only the handshake limit can produce the text expected below.
  request.tlsHandshakeTimeout = 200ms;
  request.timeout = 10s;
  const HttpResult result = Fetch(request);
  EXPECT_EQ(errorText(result), "Get \"https://127.0.0.1:" + std::to_string(server.Port()) +
                                   "/\": TLS handshake timeout");
  if (!result) {
    EXPECT_EQ(result.error().Kind(), ErrorKind::kTimeout);
  }
}

TEST(HttpEngine, RunsManyExchangesAtOnceAndAnswersEachOnce) {
  constexpr int kCount = 200;
  TestServer server(
      [](const ReceivedRequest& r) { return Reply(200, "answer " + r.body, {}, 100ms); });
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> seen;
  int done = 0;
  {
    HttpEngine engine;
    for (int i = 0; i < kCount; ++i) {
      engine.Submit(post(local(server.Port()), std::to_string(i)), [&](HttpResult r) {
        std::lock_guard lock(mu);
        // The answers differ by their number, so a repeated completion raises a count to 2 and a
        // failure shows up under its error text.
        ++seen[r ? r->body : r.error().Text()];
        ++done;
        cv.notify_all();
      });
    }
    // Declared after the engine, so it is released first when the block ends; a completion still
    // waiting for the mutex is then not blocked while the engine is destroyed.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done == kCount; })) << done;
  }
  // Has to come before the loop below, because looking up an absent key with [] would add it to
  // the map and change the size.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen["answer " + std::to_string(i)], 1) << i;
  // As many connections as exchanges: none is reused for a second request.
  EXPECT_EQ(server.Connections(), kCount);
}

// As the program runs it: the engine on the caller's loop, completions on the loop's thread.
// Exchanges that finish early answer first, and one that never answers is abandoned with the
// engine.
TEST(HttpEngine, RunsOnTheCallersLoop) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/never") return Never();
    // The body serves as both the delay in milliseconds and the answer, so the order of the
    // answers can be read from the bodies.
    return Reply(200, r.body, {}, std::chrono::milliseconds(std::stoi(r.body)));
  });
  boost::asio::io_context loop(1);
  // This thread runs the loop further down, so completions are expected on it; that is also why
  // the variables they write need no lock.
  const auto loopThread = std::this_thread::get_id();
  std::vector<std::string> order;
  bool offThread = false;
  int neverCompletions = 0;
  {
    HttpEngine engine(loop);
    engine.Submit(post(local(server.Port(), "/never")), [&](HttpResult) { ++neverCompletions; });
    // Submitted as 300, 10, 150 but expected back as 10, 150, 300: a slow exchange must not hold
    // up those submitted after it.
    for (const char* delay : {"300", "10", "150"}) {
      engine.Submit(post(local(server.Port()), delay), [&](HttpResult r) {
        offThread |= std::this_thread::get_id() != loopThread;
        order.push_back(r ? r->body : r.error().Text());
        if (order.size() == 3) loop.stop();
      });
    }
    boost::asio::steady_timer giveUp(loop, 30s);
    // Ends the run if the three answers do not come within 30 s. The error code is set when the
    // wait is cancelled, and then the loop must not be stopped by it.
    giveUp.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) loop.stop();
    });
    loop.run();
  }
  EXPECT_FALSE(offThread);
  EXPECT_EQ(order, (std::vector<std::string>{"10", "150", "300"}));
  // Checked after the engine is gone, so a completion fired while it was being destroyed would
  // count too.
  EXPECT_EQ(neverCompletions, 0);
}

// Completions never nest: an exchange submitted from a completion, even one that fails at once,
// completes after that completion has returned; one submitted from the loop's thread elsewhere
// (here a task of the loop's own) completes too.
TEST(HttpEngine, ExchangesSubmittedFromACompletionCompleteAfterIt) {
  TestServer server([](const ReceivedRequest&) { return Reply(200, "ok"); });
  boost::asio::io_context loop(1);
  std::vector<std::string> events;
  int inside = 0;  // completions running
  bool nested = false;
  HttpEngine engine(loop);
  // A std::function held in a variable, because the completion it makes calls record again for the
  // follow-up exchanges. The name is captured by value, since the parameter is gone by the time
  // the completion runs; the rest are locals of the test that live until the loop has ended.
  std::function<HttpEngine::Done(std::string)> record = [&](std::string name) {
    return [&, name](HttpResult r) {
      // If Submit ran a completion directly, it would be entered while inside is still 1 and set
      // nested. The counter is therefore lowered only after both follow-up exchanges have been
      // submitted.
      nested |= inside > 0;
      ++inside;
      events.push_back(name + ": " + (r ? r->body : r.error().Text()));
      if (name == "first") {
        HttpRequest unparsable = post("");
        // The port -1 fails without any connection, which makes this the exchange most likely to
        // complete within Submit itself. It is also why its event is expected before "second",
        // which needs a round trip.
        unparsable.target = {"http", "localhost", -1, "/"};
        engine.Submit(std::move(unparsable), record("unparsable"));
        engine.Submit(post(local(server.Port())), record("second"));
      }
      --inside;
      if (events.size() == 3) loop.stop();
    };
  };
  // Posted rather than called here, so that the first Submit runs as a task on the loop's thread
  // while the loop is already running.
  boost::asio::post(loop, [&] { engine.Submit(post(local(server.Port())), record("first")); });
  boost::asio::steady_timer giveUp(loop, 30s);
  giveUp.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) loop.stop();
  });
  loop.run();
  EXPECT_FALSE(nested);
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "first: ok",
                "unparsable: parse \"http://localhost:-1/\": invalid port \":-1\" after host",
                "second: ok"}));
}

TEST(HttpEngine, StoppingAbandonsRunningExchanges) {
  TestServer server([](const ReceivedRequest&) { return Never(); });
  // Atomic because this engine is given no loop of the test's, so a completion would run on
  // another thread.
  std::atomic<int> completions = 0;
  {
    HttpEngine engine;
    for (int i = 0; i < 5; ++i) {
      engine.Submit(post(local(server.Port())), [&](HttpResult) { ++completions; });
    }
    // Waits until the server holds all five requests, so that the engine is destroyed with
    // exchanges truly under way and not just queued.
    ASSERT_TRUE(server.WaitForRequests(5, 5s));
    ASSERT_EQ(server.Requests().size(), 5u);
  }
  EXPECT_EQ(completions, 0);
}

TEST(TimeLimit, CountsWholeMinutesAndNoneAtZeroOrLess) {
  EXPECT_EQ(TimeLimit(30), std::chrono::minutes(30));
  EXPECT_EQ(TimeLimit(0).count(), 0);
  EXPECT_EQ(TimeLimit(-5).count(), 0);
  // So many minutes overflow 64 bits as soon as they are converted to seconds or finer. The result
  // must still be a positive limit and not wrap round to one that counts as none; its exact value
  // is left open.
  EXPECT_GT(TimeLimit(INT64_MAX).count(), 0);
}

}  // namespace
}  // namespace dramlet::http
