// The test swaps OpenSSL's random generator for one that fails, through the one interface
// that still allows it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "domain/activity.h"
#include "inspect/inspect.h"
#include "options/options.h"
#include "service/activity_service.h"
#include "test_server.h"
#include "web/activity_runner.h"

namespace dramlet::inspect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dramlet::testing::ReceivedRequest;
using dramlet::testing::Reply;
using dramlet::testing::TestServer;

// CheckAddress tells a malformed address from a well-formed one that is not loopback, and the
// exact texts keep the two apart. Port 0 and 65535 are the accepted ends of the range. An IPv6
// host needs its brackets: "::1:4040" is divided at the last colon, and the bare "::1" is then
// refused as a host.
TEST(InspectAddress, OnlyLoopbackAddressesAreAccepted) {
  struct Case {
    const char* address;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1:4040", ""},
      {"127.1.2.3:0", ""},
      {"[::1]:4040", ""},
      {"localhost:65535", ""},
      {"LOCALHOST:80", ""},
      {"0.0.0.0:4040", "\"0.0.0.0\" is not a loopback address"},
      {"192.168.1.2:4040", "\"192.168.1.2\" is not a loopback address"},
      {"[::]:4040", "\"[::]\" is not a loopback address"},
      {"::1:4040", "invalid host \"::1\" (an IP address, or localhost)"},
      {"example.com:4040", "invalid host \"example.com\" (an IP address, or localhost)"},
      {"127.0.0.1", "want HOST:PORT, such as 127.0.0.1:4040"},
      {"127.0.0.1:", "invalid port \"\""},
      {"127.0.0.1:65536", "invalid port \"65536\""},
      {"127.0.0.1:+80", "invalid port \"+80\""},
      {":4040", "invalid host \"\" (an IP address, or localhost)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Status checked = CheckAddress(c.address);
    // An accepted address is mapped to the empty text, so one comparison serves both kinds of row.
    EXPECT_EQ(checked.ok() ? "" : checked.error().Text(), c.refusal);
  }
}

// Without random bytes there is no token to ask of a replay: the inspector does not start.
TEST(InspectStart, FailsWhenTheRandomGeneratorDoes) {
  // OpenSSL keeps the pointer it is given rather than a copy, so the table is static. Its bytes
  // callback returns 0, which is OpenSSL's way of reporting failure, and the other callbacks stay
  // null.
  static RAND_METHOD failing{};
  failing.bytes = [](unsigned char*, int) { return 0; };
  const RAND_METHOD* before = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  asio::io_context loop;
  options::GlobalOptions options;
  service::ActivityService service(&options, &loop);
  Settings settings;
  // Port 0 lets the system choose a free port, so a port already in use cannot be the reason Start
  // fails.
  settings.address = "127.0.0.1:0";
  auto started = Inspector::Start(loop, service, settings);
  // The former generator goes back before the assertions. A failed ASSERT returns from the test at
  // once and would otherwise leave the failing generator in place for the rest of the process.
  RAND_set_rand_method(before);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Text(), "inspector token: the random generator failed");
}

// Counts the activities completed: what would go to the simulator.
class Collector {
 public:
  // The callback holds a bare pointer to the collector, which must therefore outlive every
  // activity still running. It is called on the loop's thread while the test reads the count on
  // its own, hence the lock.
  web::ActivityDone Done() {
    return [this](const domain::ActivityResponse&) {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Waits up to 5 s for more than `before` completions; the count then.
  std::size_t WaitBeyond(std::size_t before) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a completion that came before the call is not
    // missed. After a timeout the unchanged count is returned, and the caller's comparison fails
    // instead of the test hanging.
    cv_.wait_for(lock, 5s, [&] { return count_ > before; });
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

// Status 0 with empty texts means that no complete head arrived: the connection or the send
// failed, or the answer ended too early.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a new connection, the answer read to its Content-Length (or, for the event
// stream, until `until` shows up in it or two seconds pass).
Answer request(int port, const std::string& text, const std::string& until = "") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer a;
  // The whole request must go out in one send; a short count is treated like a failed connection
  // and gives the empty Answer.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return a;
  }
  std::string got;
  // One deadline of ten seconds covers the whole answer, not each read, so a stream that keeps
  // sending small pieces cannot extend it.
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  // What has arrived is examined before each new read, so the loop never waits for bytes it
  // already has. It also ends at the deadline or when the peer closes. An answer to HEAD announces
  // a length but carries no body, so it ends only by the close.
  for (;;) {
    const std::size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      // The search starts at the end of the head, so a header field cannot satisfy `until`.
      if (!until.empty() && got.find(until, end) != std::string::npos) break;
      // The length counts only if its field lies inside the head, not in a body that happens to
      // contain the same words. 16 is the size of "Content-Length: " and 4 that of the blank
      // line's bytes: with `end` at 100 and a length of 5, the answer is complete at 109 bytes.
      if (until.empty() && at != std::string::npos && at < end &&
          got.size() >= end + 4 + std::stoul(got.substr(at + 16))) {
        break;
      }
    }
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  const std::size_t end = got.find("\r\n\r\n");
  // Twelve bytes are the least that hold a status, as in "HTTP/1.1 200", where the three digits
  // start at offset 9.
  if (got.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(got.substr(9, 3));
  a.head = got.substr(0, end + 4);
  a.body = got.substr(end + 4);
  return a;
}

// The service and the inspector on a loop of their own thread, as the session runs them, with
// a local resource that echoes each POST (after `/slow` a while later).
class InspectorTest : public ::testing::Test {
 protected:
  void SetUp() override { start(Settings{}); }
  void TearDown() override { stop(); }

  // Can be called again after stop() with other settings. The address and the simulator are
  // overwritten here, so a test chooses only the rest. An ASSERT that fails in here leaves thread_
  // unstarted, which stop() allows for.
  void start(Settings settings) {
    settings.address = "127.0.0.1:0";
    settings.simulator = "sim.test:8443";
    service_ = std::make_unique<service::ActivityService>(&options_, &loop_);
    auto started = Inspector::Start(loop_, *service_, settings);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    inspector_ = std::move(started).value();
    const std::string& url = inspector_->Url();
    // The system chose the port, so it is read back from the text after the last colon of the URL.
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
    authority_ = "127.0.0.1:" + std::to_string(port_);
    // A loop that was stopped stays stopped, and run() would return at once after an earlier
    // stop(). restart() clears that state and must come before the thread starts.
    loop_.restart();
    // The work guard keeps run() from returning while no handler is pending, as between two
    // requests of a test.
    work_.emplace(asio::make_work_guard(loop_));
    thread_ = std::thread([this] { loop_.run(); });
  }

  // Does nothing when no thread runs, so TearDown can follow a failed start().
  void stop() {
    if (!thread_.joinable()) return;
    // The inspector is destroyed on the loop's own thread, where its handlers run, so none of them
    // can be running at that moment. The service, which the inspector was given by reference, goes
    // only after the join.
    asio::post(loop_, [this] {
      inspector_.reset();
      work_.reset();
      loop_.stop();
    });
    thread_.join();
    service_.reset();
  }

  // Runs one activity as the session would, and waits for its message.
  void run(std::string id, std::string path, json::Body body = json::Object{},
           std::string verb = "POST") {
    domain::ActivityRequest a;
    a.Id = std::move(id);
    a.Verb = std::move(verb);
    a.Port = resource_.Port();
    a.Path = std::move(path);
    a.Body = std::move(body);
    // The count is taken before posting; taken afterwards, it might already include this activity,
    // and the wait would then run to its timeout. The check for exactly one more also means that a
    // test must not have two activities under way at once.
    const std::size_t before = sent_->Count();
    asio::post(loop_, [this, a = std::move(a)]() mutable {
      service_->RunActivity(std::move(a), sent_->Done());
    });
    ASSERT_EQ(sent_->WaitBeyond(before), before + 1);
  }

  // An empty `host` stands for the inspector's own authority. The request asks for the connection
  // to be closed, so an answer without a usable length still ends. For the event stream, pass
  // `until`, or the read lasts to the deadline.
  Answer get(const std::string& target, const std::string& host = "",
             const std::string& until = "") {
    return request(port_,
                   "GET " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? authority_ : host) +
                       "\r\nConnection: close\r\n\r\n",
                   until);
  }

  // `fields` holds whole header lines, each with its own \r\n, because the text after it only
  // closes the head. The body is always empty, so a replay with an edit has to build its own
  // request.
  Answer replay(std::uint64_t seq, const std::string& fields) {
    return request(port_, "POST /activities/" + std::to_string(seq) +
                              "/replay HTTP/1.1\r\nHost: " + authority_ +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n" + fields + "\r\n");
  }

  // Reads the token out of the page, as a browser would. The result is empty when the page lacks
  // it, and the replays that depend on it are then refused.
  std::string token() {
    const Answer page = get("/");
    std::smatch m;
    static const std::regex kToken(R"re(<meta name="inspector-token" content="([0-9a-f]+)">)re");
    return std::regex_search(page.body, m, kToken) ? m[1].str() : "";
  }

  // Members are destroyed in reverse order, so the loop outlives the work guard, the service and
  // the inspector that use it. The thread must be joined by then, since destroying a joinable
  // std::thread ends the process; TearDown sees to that.
  options::GlobalOptions options_;
  asio::io_context loop_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<service::ActivityService> service_;
  std::unique_ptr<Inspector> inspector_;
  std::thread thread_;
  int port_ = 0;
  std::string authority_;
  std::shared_ptr<Collector> sent_ = std::make_shared<Collector>();
  // The body is put into the answer as it came, without quotes, so a JSON object sent to the
  // resource appears nested under "echo". The size is that of the body plus 9 bytes.
  TestServer resource_{[](const ReceivedRequest& r) {
    if (r.target.starts_with("/missing")) return Reply(404, R"({"error":"no such order"})");
    return Reply(200, "{\"echo\":" + r.body + "}");
  }};
};

TEST_F(InspectorTest, ServesThePageTheEventsTheDetailAndReplays) {
  // Rows are numbered from 1 in the order run, and the checks below rely on these two being 1 and
  // 2.
  run("order-1", "/orders", json::Object{{"item", "tea"}});
  run("missing-1", "/missing");

  // The page, with this run's token and nonce put in, under a policy that runs only its script.
  const Answer page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  std::smatch nonce;
  ASSERT_TRUE(std::regex_search(page.head, nonce, std::regex("script-src 'nonce-([0-9a-f]{32})'")));
  EXPECT_NE(page.body.find("<script nonce=\"" + nonce[1].str() + "\">"), std::string::npos);
  EXPECT_EQ(token().size(), 32u);
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  for (const char* field : {"X-Frame-Options: DENY", "X-Content-Type-Options: nosniff",
                            "Cache-Control: no-store", "frame-ancestors 'none'"}) {
    EXPECT_NE(page.head.find(field), std::string::npos) << field;
  }

  // The stream starts with the simulator and the rows so far, then the figures.
  const Answer events = get("/events", "", "event: stats");
  EXPECT_EQ(events.status, 200);
  EXPECT_NE(events.head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(events.body.find("event: hello\ndata: {\"simulator\":\"sim.test:8443\",\"startedAt\":"),
            std::string::npos)
      << events.body;
  EXPECT_NE(events.body.find(R"("seq":1,)"), std::string::npos);
  EXPECT_NE(
      events.body.find(R"("id":"missing-1","verb":"POST","port":)" +
                       std::to_string(resource_.Port()) + R"(,"path":"/missing","status":404,)"),
      std::string::npos)
      << events.body;
  // The 404 counts as answered, not failed: the resource did reply. `failed` stays 0 although one
  // of the two activities had an error status.
  EXPECT_NE(events.body.find(R"(data: {"inFlight":0,"answered":2,"failed":0,)"), std::string::npos);

  // The detail: the request as it went out, and the answer.
  const Answer detail = get("/activities/1");
  EXPECT_EQ(detail.status, 200);
  EXPECT_NE(detail.body.find(
                R"("request":{"line":"POST /orders HTTP/1.1","headers":[["Host","localhost:)" +
                std::to_string(resource_.Port()) + R"("],["User-Agent",)"),
            std::string::npos)
      << detail.body;
  // The 14 bytes are the compact text {"item":"tea"}. Inside the detail it is a JSON string, hence
  // the escaped quotes.
  EXPECT_NE(detail.body.find(R"("body":"{\"item\":\"tea\"}","bodyBytes":14,)"), std::string::npos);
  EXPECT_NE(detail.body.find(R"("response":{"status":200,"body":"{\"echo\":{\"item\":\"tea\"}}",)"),
            std::string::npos)
      << detail.body;
  EXPECT_NE(detail.body.find(R"("redirects":[],)"), std::string::npos);
  EXPECT_NE(detail.body.find(R"("failure":null})"), std::string::npos);

  // A replay reaches the resource again, never the simulator, and is a row of its own.
  const Answer replayed = replay(1, "X-Inspector-Token: " + token() + "\r\n");
  EXPECT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_NE(replayed.body.find(R"({"row":{"seq":3,)"), std::string::npos) << replayed.body;
  EXPECT_NE(replayed.body.find(R"("state":"answered","replayOf":1})"), std::string::npos);
  EXPECT_NE(replayed.body.find(R"("body":"{\"echo\":{\"item\":\"tea\"}}")"), std::string::npos);
  // Two activities and one replay make three requests at the resource, while the collector still
  // holds two completions. The pair of counts shows that the replay went to the resource and not
  // to the simulator's callback.
  EXPECT_EQ(resource_.Requests().size(), 3u);
  EXPECT_EQ(sent_->Count(), 2u);
  EXPECT_NE(get("/events", "", "\"replayOf\":1").body.find(R"("seq":3,)"), std::string::npos);
  // Replays stay out of the figures.
  EXPECT_NE(get("/events", "", "event: stats").body.find(R"("answered":2,)"), std::string::npos);
}

// The edit reaches the resource, and the answer shows the request as it went out. A body over
// the budget is refused from its head alone: the client need not send it.
TEST_F(InspectorTest, AnEditedReplayPostsTheEditAndShowsIt) {
  run("order-1", "/orders", json::Object{{"item", "tea"}});
  // The edited body is a JSON text inside a JSON string, written with a space after the colon. The
  // resource receives it without that space, so 15 bytes go out for the 16 typed: the edit is
  // parsed and written anew, not passed through.
  const std::string edit = R"({"path":"/orders/9","body":"{\"item\": \"milk\"}"})";
  const Answer a =
      request(port_, "POST /activities/1/replay HTTP/1.1\r\nHost: " + authority_ +
                         "\r\nX-Inspector-Token: " + token() +
                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(edit.size()) + "\r\nConnection: close\r\n\r\n" + edit);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("path":"/orders/9",)"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("request":{"line":"POST /orders/9 HTTP/1.1",)"), std::string::npos);
  EXPECT_NE(a.body.find(R"("body":"{\"item\":\"milk\"}","bodyBytes":15,)"), std::string::npos);
  EXPECT_NE(a.body.find(R"("response":{"status":200,"body":"{\"echo\":{\"item\":\"milk\"}}",)"),
            std::string::npos);
  ASSERT_EQ(resource_.Requests().size(), 2u);
  EXPECT_EQ(resource_.Requests()[1].target, "/orders/9");
  EXPECT_EQ(resource_.Requests()[1].body, R"({"item":"milk"})");

  // Only the head is sent, announcing 40000000 bytes against a limit of 33554432. An inspector
  // that waited for the body would run into the deadline and give status 0 instead of 413. The
  // request does not ask for a close, so the Connection field checked below is the inspector's own
  // decision.
  const Answer big = request(port_, "POST /activities/1/replay HTTP/1.1\r\nHost: " + authority_ +
                                        "\r\nX-Inspector-Token: " + token() +
                                        "\r\nContent-Length: 40000000\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body over 33554432 bytes\n");
  EXPECT_NE(big.head.find("Connection: close\r\n"), std::string::npos) << big.head;
  EXPECT_EQ(resource_.Requests().size(), 2u);
}

// A verb other than POST ends without an exchange, before Replay returns: the answer still
// waits for it, and shows the replay's own row.
TEST_F(InspectorTest, AReplayWithoutAnExchangeIsAnsweredToo) {
  // The GET completes through the same callback as a POST, or run() would fail here. The original
  // takes row 1, which makes the replay row 2.
  run("g1", "/orders", json::Object{}, "GET");
  const Answer a = replay(1, "X-Inspector-Token: " + token() + "\r\n");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"({"row":{"seq":2,)"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("verb":"GET",)"), std::string::npos);
  EXPECT_NE(a.body.find(R"("status":400,"durationMs":0,"state":"answered","replayOf":1})"),
            std::string::npos);
  EXPECT_TRUE(resource_.Requests().empty());
}

// A few refusals through a real socket; the whole table is the router's (router_test.cpp).
TEST_F(InspectorTest, RefusesForeignHostsAndReplaysWithoutTheTokenOrFromElsewhere) {
  // This adds the one activity the replays refer to, and the first of the two requests counted at
  // the end.
  run("a1", "/orders");
  const std::string good = "X-Inspector-Token: " + token() + "\r\n";
  struct Case {
    const char* name;
    std::function<Answer()> send;
    int status;
  };
  // Each row holds a function rather than an answer, so its request is sent inside the loop, under
  // its own trace. A foreign name is refused even with the right port, and a matching token does
  // not make up for a foreign Origin.
  const std::vector<Case> cases = {
      {"page, foreign Host", [&] { return get("/", "attacker.example:" + std::to_string(port_)); },
       403},
      {"events, foreign Host", [&] { return get("/events", "attacker.example"); }, 403},
      {"replay with a wrong token", [&] { return replay(1, "X-Inspector-Token: 00ff\r\n"); }, 403},
      {"replay from a foreign Origin",
       [&] { return replay(1, good + "Origin: http://attacker.example\r\n"); }, 403},
      {"replay from the page's Origin",
       [&] { return replay(1, good + "Origin: http://" + authority_ + "\r\n"); }, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = c.send();
    EXPECT_EQ(a.status, c.status) << a.head << a.body;
    // The accepted replay is checked as well: no answer may carry a field that lets a browser page
    // of another origin read it.
    EXPECT_EQ(a.head.find("Access-Control-"), std::string::npos);
  }
  // Only the one accepted replay reached the resource.
  EXPECT_EQ(resource_.Requests().size(), 2u);
}

// Every kind of answer byte for byte (the page's and the detail's bodies apart, checked
// elsewhere), with this run's port and nonce put in.
TEST_F(InspectorTest, AnswersAreExactlyThese) {
  run("a1", "/orders");
  const std::string tok = token();
  std::smatch m;
  const Answer page = get("/");
  ASSERT_TRUE(std::regex_search(page.head, m, std::regex("'nonce-([0-9a-f]{32})'")));
  // The nonce comes from one request and is expected in later ones, so it must stay the same for
  // the whole run of the inspector.
  const std::string nonce = m[1].str();
  const std::string host = "Host: " + authority_ + "\r\n";
  const std::string common =
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\n";
  // `body` is given without its final newline, which is added here and counted: "not found" has 9
  // characters and a Content-Length of 10. `after` replaces the default Connection line, so a
  // caller that adds Allow must repeat that line.
  const auto text = [&](const std::string& status, const std::string& body,
                        const std::string& after = "Connection: close\r\n") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" + common +
           "Content-Length: " + std::to_string(body.size() + 1) + "\r\n" + after + "\r\n" + body +
           "\n";
  };
  const std::string pageHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" + common +
      "Content-Length: " + std::to_string(page.body.size()) +
      "\r\nContent-Security-Policy: default-src 'none'; script-src 'nonce-" + nonce +
      "'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'\r\nConnection: close\r\n\r\n";
  const Answer detail = get("/activities/1");
  // There is no status line in this text, so the HTTP/1.1 and HTTP/1.0 rows can share it.
  const std::string detailHead = "Content-Type: application/json\r\n" + common +
                                 "Content-Length: " + std::to_string(detail.body.size()) + "\r\n";
  // The head is left open: each row appends its own fields and the blank line that ends it.
  const std::string replay = "POST /activities/1/replay HTTP/1.1\r\n" + host +
                             "Content-Length: 0\r\nConnection: close\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string want;  // head, and body unless `headOnly`
    bool headOnly = false;
  };
  // No row makes an accepted replay, so activity 1 stays the only one and 7 and 9 stay unknown.
  // The 29 is the 28 characters of "forbidden: the Host must be " plus the newline. The HEAD row
  // for an unknown path cuts off 10 characters, the body "not found" and its newline. HTTP/1.0
  // answers name the connection only when it is kept alive.
  const std::vector<Case> cases = {
      {"page", "GET /?x=1 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", pageHead, true},
      {"page by HEAD", "HEAD / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", pageHead},
      {"page by POST",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       text("405 Method Not Allowed", "method not allowed", "Allow: GET\r\nConnection: close\r\n")},
      {"foreign Host", "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
       text("403 Forbidden", "forbidden: the Host must be " + authority_)},
      {"no Host", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n" + common +
           "Content-Length: " + std::to_string(authority_.size() + 29) +
           "\r\n\r\nforbidden: the Host must be " + authority_ + "\n"},
      {"unknown path", "GET /admin HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       text("404 Not Found", "not found")},
      {"unknown path by HEAD", "HEAD /admin HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       text("404 Not Found", "not found")
           .substr(0, text("404 Not Found", "not found").size() - 10)},
      {"events by POST",
       "POST /events HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       text("404 Not Found", "not found")},
      {"detail", "GET /activities/1?x HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + detailHead + "Connection: close\r\n\r\n", true},
      {"detail over HTTP/1.0", "GET /activities/1 HTTP/1.0\r\n" + host + "\r\n",
       "HTTP/1.0 200 OK\r\n" + detailHead + "\r\n", true},
      {"detail over HTTP/1.0, kept alive",
       "GET /activities/1 HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + detailHead + "Connection: keep-alive\r\n\r\n", true},
      {"unknown activity", "GET /activities/7 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       text("404 Not Found", "activity 7 is no longer kept")},
      {"detail by POST",
       "POST /activities/1 HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       text("405 Method Not Allowed", "method not allowed", "Allow: GET\r\nConnection: close\r\n")},
      {"replay by GET",
       "GET /activities/1/replay HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       text("405 Method Not Allowed", "method not allowed",
            "Allow: POST\r\nConnection: close\r\n")},
      {"replay without a token", replay + "\r\n",
       text("403 Forbidden", "forbidden: missing or wrong token")},
      {"replay from a foreign Origin",
       replay + "X-Inspector-Token: " + tok + "\r\nOrigin: http://evil.example\r\n\r\n",
       text("403 Forbidden", "forbidden: foreign origin")},
      {"replay of an unknown activity",
       "POST /activities/9/replay HTTP/1.1\r\n" + host +
           "Content-Length: 0\r\nConnection: close\r\nX-Inspector-Token: " + tok + "\r\n\r\n",
       text("404 Not Found", "activity 9 is no longer kept")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = request(port_, c.request);
    // The HEAD rows leave `headOnly` false on purpose: any body sent after the head would make the
    // comparison fail.
    EXPECT_EQ(c.headOnly ? a.head : a.head + a.body, c.want);
  }

  const Answer events = get("/events?x=1", "", "event: stats");
  EXPECT_EQ(events.head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
  // Only the part before the first rows event is fixed text. The start time differs in each run,
  // so it is replaced once its shape, with milliseconds and a final Z, has matched; another shape
  // stays in and fails the comparison.
  EXPECT_EQ(
      std::regex_replace(events.body.substr(0, events.body.find("event: rows")),
                         std::regex(R"("startedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")"),
                         R"("startedAt":"T")"),
      "retry: 1000\n\nevent: hello\ndata: {\"simulator\":\"sim.test:8443\",\"startedAt\":\"T\"}"
      "\n\n");
}

TEST_F(InspectorTest, BodiesShareTheBudgetAndLongOnesAreCutForShow) {
  // SetUp has already started an inspector with default settings. It has to be stopped first,
  // because assigning to a thread that is still joinable ends the process. The new inspector
  // numbers its rows from 1 again.
  stop();
  Settings small;
  small.bodyBudget = 3000;
  small.displayCut = 1024;
  start(small);
  // {"k":"…"} adds 8 bytes to the 1100, giving a request of 1108, and the echo adds 9 more, giving
  // an answer of 1117. One activity thus holds 1108 + 1024 = 2132 of the 3000 bytes, and the next
  // request would make it 3240.
  const std::string big(1100, 'b');
  for (int i = 1; i <= 3; ++i) run("a" + std::to_string(i), "/orders", json::Object{{"k", big}});

  // Each activity keeps its whole request (1108 bytes) and its answer's first KiB: the second
  // one's request is over the budget, and the oldest bodies go.
  for (const char* seq : {"1", "2"}) {
    const Answer old = get(std::string("/activities/") + seq);
    EXPECT_NE(old.body.find(R"("body":"","bodyBytes":1108,"bodyShownBytes":0,"bodyCut":false,)"
                            R"("bodyDropped":true)"),
              std::string::npos)
        << old.body.substr(0, 600);
  }
  const Answer newest = get("/activities/3");
  // Both kept; shown up to the cut (the request is kept whole for replays).
  EXPECT_NE(newest.body.find(R"("bodyBytes":1108,"bodyShownBytes":1024,"bodyCut":true,)"
                             R"("bodyDropped":false)"),
            std::string::npos)
      << newest.body.substr(0, 400);
  EXPECT_NE(newest.body.find(R"("bodyBytes":1117,"bodyShownBytes":1024,"bodyCut":true,)"
                             R"("bodyDropped":false})"),
            std::string::npos)
      << newest.body;

  // A replay needs the request body.
  const std::string good = "X-Inspector-Token: " + token() + "\r\n";
  // Row 1 is still listed and its detail still served, so the refusal is 409 and not the 404 of an
  // unknown activity. Row 3 can be replayed although its request is shown cut, since the cut
  // applies to the display and not to the kept bytes.
  const Answer gone = replay(1, good);
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, "the request body is no longer kept\n");
  EXPECT_EQ(replay(3, good).status, 200);
}

}  // namespace
}  // namespace dramlet::inspect
