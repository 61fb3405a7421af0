// The session with a scripted connection: what the reader hands to the activity service, what
// the writer puts on the wire, how each kind of ending ends it, and the records on the way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/messages.h"
#include "service/activity_service.h"
#include "session_fakes.h"
#include "test_server.h"
#include "web/handler.h"

namespace dramlet::web {
namespace {

using namespace std::chrono_literals;
using testing::Binary;
using testing::Closed;
using testing::ConnRecord;
using testing::DialFailing;
using testing::DialFake;
using ::testing::ElementsAre;
using testing::FakeActivityRunner;
using testing::FakeConn;
using testing::FakeRead;
using testing::LogRecord;
using ::testing::Pair;
using testing::Pause;
using testing::ReadStep;
using testing::Returns;
using testing::RunBounded;
using testing::TestLog;
using testing::Write;

// The id goes into the JSON text as it is, without escaping, so it must hold nothing that JSON
// would escape, such as a quote or a backslash. The other fields are the same for each request;
// RequestsReachTheServiceAndBadMessagesAreSkipped checks them one by one after decoding.
std::string requestJson(std::string_view id) {
  return R"({"id":")" + std::string(id) +
         R"(","verb":"POST","port":8080,"path":"/x","secure":true,"body":{"b":1}})";
}

// The text expected on the wire for an activity that finished with status 200 and the body "done
// <id>". It comes from the same marshaller that the domain offers, so comparisons with it check
// which response was sent and in what order, not the JSON format itself.
std::string responseFor(std::string_view id) {
  return domain::marshalSimulatorResponse({std::string(id), 200, "done " + std::string(id)})
      .value();
}

// Keeps the order of the writes and drops those of other types, so that a stray ping or close
// frame does not disturb a check of the text messages. Writes that failed are in the list too,
// since the connection records what it was asked to write.
std::vector<std::string> payloads(const std::vector<Write>& writes, ws::Opcode type) {
  std::vector<std::string> out;
  for (const Write& w : writes) {
    if (w.type == type) out.push_back(w.payload);
  }
  return out;
}

// Position of the first timeline entry equal to `event` (npos when missing).
std::size_t positionOf(const std::vector<std::string>& timeline, std::string_view event) {
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    if (timeline[i] == event) return i;
  }
  // npos is the largest size_t, so an event that is missing ranks after one that is present: used
  // as the smaller side of EXPECT_LT it fails the check. Tests that need an event to be absent
  // compare with npos directly.
  return std::string::npos;
}

// Gives each test a handler over a scripted connection and a fake activity service. GoogleTest
// builds a new fixture for each test, so options, script and kept requests start fresh; the log is
// shared by the process and has to be cleared by hand. A test sets the options, the script and the
// hooks first, then calls RunBounded, and reads what was recorded once it has returned.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLog().Clear();
    options.Simulator = "https://sim.test:8443";
    options.SessionToken = "tok";
    // An hour is far beyond the length of a test, so no ping appears among the writes unless a
    // test sets a shorter period.
    options.WebSocket.PingPeriod = 1h;
    // The dial holds the record that conn points to at this moment. A test that puts a new
    // ConnRecord into conn must also install a new dial, or the session would go on using the old
    // record.
    handler.dial = DialFake(conn, &url);
  }

  // The peer closes normally once `n` text messages have been written.
  void closeAfterTexts(std::size_t n) {
    // The count lives in the closure, which is why the lambda is mutable. It needs no lock because
    // afterWrite runs on the session's thread. With n = 2 the first text makes seen 1 and nothing
    // happens; the second makes it 2 and ends the pending read with a normal close. Later texts no
    // longer match, so the close is delivered once.
    conn->afterWrite = [n, seen = std::size_t{0}](FakeConn& c, const Write& w) mutable {
      if (w.type == ws::Opcode::kText && ++seen == n) c.Deliver(Closed(1000));
    };
  }

  // The handler is given a pointer to these options, and the tests change them after it was built;
  // the change still takes effect in the next run. They must be declared before the handler so
  // that they outlive it, and the same holds for the service.
  options::GlobalOptions options;
  FakeActivityRunner service;
  WebHandler handler{&options, &service};
  // Shared with the fake connection, which is gone by the time a test looks at the writes,
  // deadlines and counters; the record stays.
  std::shared_ptr<ConnRecord> conn = std::make_shared<ConnRecord>();
  std::string url;
};

// The dial fails in each case, so no session starts and the test sees just the URL that the
// handler built and the error it made of the failure.
TEST_F(SessionTest, ConnectionUrlKeepsOnlyHostAndPort) {
  struct Case {
    const char* name;
    const char* simulator;
    bool useWss;
    const char* token;
    const char* want;
  };
  // The host and port come from the simulator address, the scheme from UseWss alone, and the rest
  // from a fixed path around the token. In the escaping case "?" becomes %3F, the space %20 and
  // "%" %25, while "/", "-", ".", "_" and "~" stay. In the last case an address without a scheme
  // is parsed as a path, which leaves the host empty and gives three slashes in a row.
  const Case cases[] = {
      {"path, query and fragment dropped", "https://sim.example.com:8443/base/p?q=1#f", true, "tok",
       "wss://sim.example.com:8443/v1/simulator/tok/clientconnections"},
      {"plain scheme still secure", "http://sim.example.com:8080", true, "tok",
       "wss://sim.example.com:8080/v1/simulator/tok/clientconnections"},
      {"no port", "https://sim.example.com/", true, "tok",
       "wss://sim.example.com/v1/simulator/tok/clientconnections"},
      {"plain when UseWss is off", "https://sim.example.com", false, "tok",
       "ws://sim.example.com/v1/simulator/tok/clientconnections"},
      {"IPv6 literal", "https://[::1]:9000", true, "tok",
       "wss://[::1]:9000/v1/simulator/tok/clientconnections"},
      {"user information dropped", "https://user:pw@sim.example.com:1", true, "tok",
       "wss://sim.example.com:1/v1/simulator/tok/clientconnections"},
      {"token escaped, slash kept", "https://h", true, "a?b c/d-e.f_g~h%",
       "wss://h/v1/simulator/a%3Fb%20c/d-e.f_g~h%25/clientconnections"},
      {"bare host name is a path", "sim.example.com", true, "tok",
       "wss:///v1/simulator/tok/clientconnections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog().Clear();
    options.Simulator = c.simulator;
    options.UseWss = c.useWss;
    options.SessionToken = c.token;
    // The answer is nullopt, as when no server was reached at all. That is what separates this
    // test from the next one, where the server did answer and the handler logs the answer.
    handler.dial = DialFailing(
        Error(ErrorKind::kConnect, "dial tcp 127.0.0.1:9: connection refused"), std::nullopt, &url);

    Status s = RunBounded(handler);

    EXPECT_EQ(url, c.want);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(),
              "failed to connect to the simulator: dial tcp 127.0.0.1:9: connection refused");
    // The handler adds its own text in front and keeps the dial's error as the cause, so a caller
    // can still get at the unprefixed error.
    ASSERT_NE(s.error().Cause(), nullptr);
    EXPECT_EQ(s.error().Cause()->Text(), "dial tcp 127.0.0.1:9: connection refused");
    EXPECT_TRUE(TestLog().Records().empty()) << "a dial without an answer logs nothing here";
  }
}

// When the server answered the handshake but did not accept it, the answer is logged as well as
// the error returned. The logged body is cut: of the 2000 bytes in the first case, 1000 "a" and 24
// "b" remain, which is 1024 bytes from the start. The two letters show that the beginning is kept,
// and not the end.
TEST_F(SessionTest, RefusedHandshakeIsLoggedWithItsAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string logged;
  };
  const Case cases[] = {
      {"404 with a long body", 404, std::string(1000, 'a') + std::string(1000, 'b'),
       std::string(1000, 'a') + std::string(24, 'b')},
      {"101 with a wrong accept value", 101, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog().Clear();
    handler.dial = DialFailing(Error(ErrorKind::kRefused, "websocket: bad handshake"),
                               ws::HandshakeAnswer{c.status, c.body});

    Status s = RunBounded(handler);

    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), "failed to connect to the simulator: websocket: bad handshake");
    const std::vector<LogRecord> records = TestLog().Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::kError);
    EXPECT_EQ(records[0].msg, "unable to make a websocket connection");
    // An empty body is still logged as a field with an empty value, so the record has the same two
    // fields in the same order whatever the answer was.
    EXPECT_THAT(records[0].fields,
                ElementsAre(Pair("statusCode", std::to_string(c.status)), Pair("body", c.logged)));
  }
}

TEST_F(SessionTest, UnparsableSimulatorAddressIsRefusedBeforeDialing) {
  struct Case {
    const char* simulator;
    const char* want;
  };
  // The error quotes the address with its control characters escaped: the last address ends in one
  // newline character, and the expected text has a backslash and an "n" in its place.
  const Case cases[] = {
      {"http://exa mple.com",
       "failed to parse the simulator path: parse \"http://exa mple.com\": invalid URL syntax"},
      {"https://[::1:8443",
       "failed to parse the simulator path: parse \"https://[::1:8443\": invalid URL syntax"},
      {"%zz", "failed to parse the simulator path: parse \"%zz\": invalid URL syntax"},
      {"http://h\n",
       "failed to parse the simulator path: parse \"http://h\\n\": invalid URL syntax"},
  };
  // Declared outside the loop and not reset, so a dial in one case also fails the check in the
  // cases after it.
  bool dialed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.simulator);
    options.Simulator = c.simulator;
    handler.dial = [&dialed](std::string u, ws::DialOptions options) {
      dialed = true;
      return DialFake(std::make_shared<ConnRecord>())(std::move(u), std::move(options));
    };

    Status s = RunBounded(handler);

    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_FALSE(dialed);
  }
}

// Six reads make three requests, two errors and the end. "a1" and "b2" are accepted, the second
// although it came as a binary message. "null" is accepted too and gives a request with an empty
// Id and no Body. The text that is not JSON and the id that is a number are logged and skipped,
// and reading goes on after them.
TEST_F(SessionTest, RequestsReachTheServiceAndBadMessagesAreSkipped) {
  options.WebSocket.MaxMessageSize = 4096;
  options.WebSocket.PongWait = 30s;
  conn->script = {
      Returns(testing::Text(requestJson("a1"))),
      Returns(testing::Text("{not json")),
      Returns(Binary(requestJson("b2"))),
      Returns(testing::Text(R"({"id":7})")),
      Returns(testing::Text("null")),
      Returns(Closed(1000)),
  };
  // The activities never finish: the reader's work alone.
  service.onRun = [](const domain::ActivityRequest&, const domain::ActivityDone& done) {
    ASSERT_TRUE(done);
  };

  // Brackets the run. The handler sets the read deadline to its own present time plus PongWait,
  // and that moment lies somewhere between the two readings, so the deadline must lie between
  // before + 30s and after + 30s. The readings must come from ws::Clock, since the deadlines are
  // points on that clock.
  const auto before = ws::Clock::now();
  Status s = RunBounded(handler);
  const auto after = ws::Clock::now();

  ASSERT_TRUE(s.ok()) << s.error().Text();
  const std::vector<domain::ActivityRequest> requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Id, "a1");
  EXPECT_EQ(requests[0].Verb, "POST");
  EXPECT_EQ(requests[0].Port, 8080);
  EXPECT_EQ(requests[0].Path, "/x");
  EXPECT_TRUE(requests[0].Secure);
  ASSERT_TRUE(requests[0].Body.has_value());
  EXPECT_EQ(requests[0].Body->count("b"), 1u);
  EXPECT_EQ(requests[1].Id, "b2");
  EXPECT_EQ(requests[2].Id, "");
  EXPECT_FALSE(requests[2].Body.has_value());

  const std::vector<LogRecord> bad = TestLog().Find("failed to unmarshal activity request");
  // The expected error texts are taken from the decoder itself, so a change of its wording does
  // not break this test; what counts is that the handler logs the decoder's error, in the order of
  // the messages.
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].level, log::Level::kError);
  EXPECT_THAT(
      bad[0].fields,
      ElementsAre(Pair("error", domain::decodeActivityRequest("{not json").error().Text())));
  EXPECT_THAT(
      bad[1].fields,
      ElementsAre(Pair("error", domain::decodeActivityRequest(R"({"id":7})").error().Text())));

  EXPECT_EQ(conn->readLimit, 4096);
  // Six reads, yet one deadline: an incoming message does not extend it.
  // PingsEveryPeriodAndPongsMoveTheReadDeadline shows that a pong does.
  ASSERT_EQ(conn->readDeadlines.size(), 1u);
  EXPECT_GE(conn->readDeadlines[0], before + 30s);
  EXPECT_LE(conn->readDeadlines[0], after + 30s);
  // No activity called its ActivityDone, so there was nothing to send, and the writer also adds no
  // close frame of its own after the peer's close.
  EXPECT_TRUE(conn->writes.empty());
  EXPECT_EQ(conn->closes, 1);

  const std::vector<LogRecord> connected = TestLog().Find("successfully connected to simulation");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].level, log::Level::kInfo);
  EXPECT_TRUE(connected[0].fields.empty());
  EXPECT_TRUE(TestLog().Find("unexpected close").empty());
  // The reader's end cancels the context; the writer sees it and returns; then the close.
  const std::vector<LogRecord> read = TestLog().Find("ws read");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].level, log::Level::kDebug);
  EXPECT_THAT(read[0].fields, ElementsAre(Pair("action", "defer")));
  const std::vector<LogRecord> write = TestLog().Find("ws write");
  ASSERT_EQ(write.size(), 1u);
  EXPECT_THAT(write[0].fields, ElementsAre(Pair("action", "done")));
  const std::vector<std::string> timeline = TestLog().Timeline();
  EXPECT_LT(positionOf(timeline, "ws read"), positionOf(timeline, "ws write"));
  EXPECT_LT(positionOf(timeline, "ws write"), positionOf(timeline, "conn closed"));
}

TEST_F(SessionTest, ResponsesLeaveInTheOrderTheActivitiesFinish) {
  options.WebSocket.WriteWait = 7s;
  conn->script = {Returns(testing::Text(requestJson("first"))),
                  Returns(testing::Text(requestJson("second")))};
  closeAfterTexts(2);
  // The second activity finishes first, on another thread.
  domain::ActivityDone first;
  // Relies on "first" being read before "second", which the script fixes: its ActivityDone must
  // already be stored when the second request moves both into the thread. The variable needs no
  // lock, because this lambda runs on the reader's thread and the new thread works on its own
  // moved copies.
  service.onRun = [&](const domain::ActivityRequest& r, domain::ActivityDone done) {
    if (r.Id == "first") {
      first = std::move(done);
      return;
    }
    service.Spawn([first = std::move(first), second = std::move(done)] {
      second({"second", 200, "done second"});
      first({"first", 200, "done first"});
    });
  };

  const auto before = ws::Clock::now();
  Status s = RunBounded(handler);
  const auto after = ws::Clock::now();

  ASSERT_TRUE(s.ok());
  EXPECT_THAT(payloads(conn->writes, ws::Opcode::kText),
              ElementsAre(responseFor("second"), responseFor("first")));
  // The deadline is worked out from WriteWait when the write is made, so it lies between the start
  // and the end of the run, each moved on by 7s.
  for (const Write& w : conn->writes) {
    EXPECT_GE(w.deadline, before + 7s);
    EXPECT_LE(w.deadline, after + 7s);
  }
}

// Holds back 250 finished activities until the last request has been read, then completes them in
// one burst from another thread. Since one thread finishes them in the order of the requests, the
// wire must show m0 to m249 in that order, with none lost or sent twice.
TEST_F(SessionTest, QueueCarriesMoreThanItsCapacityInOrder) {
  constexpr int kMessages = 250;
  for (int i = 0; i < kMessages; ++i) {
    conn->script.push_back(Returns(testing::Text(requestJson("m" + std::to_string(i)))));
  }
  closeAfterTexts(kMessages);
  // Once all have started, every activity finishes at once, in order, on another thread.
  std::vector<std::pair<std::string, domain::ActivityDone>> running;
  service.onRun = [&](const domain::ActivityRequest& r, domain::ActivityDone done) {
    running.emplace_back(r.Id, std::move(done));
    // Up to the last request the activity is just stored. With the 250th the whole list moves into
    // the new thread, which then owns the ActivityDone objects, so nothing is shared with the
    // reader.
    if (running.size() < static_cast<std::size_t>(kMessages)) return;
    service.Spawn([all = std::move(running)] {
      for (const auto& [id, done] : all) done({id, 200, "done " + id});
    });
  };

  Status s = RunBounded(handler);

  ASSERT_TRUE(s.ok());
  const std::vector<std::string> sent = payloads(conn->writes, ws::Opcode::kText);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(sent[i], responseFor("m" + std::to_string(i)));
}

// Each response goes out as one whole text message, the emptiest included.
TEST_F(SessionTest, EachResponseGoesOutAsItsMessage) {
  // The edges of what a response can hold: empty strings with a zero status, characters that some
  // JSON writers escape together with a byte that is not valid UTF-8, and a body of 70000 bytes,
  // which is more than the 65535 that the 16-bit length of a WebSocket frame can express.
  const std::vector<domain::ActivityResponse> responses = {
      {"", 0, ""},
      {"a<1>", 201, "<ok> & \xff"},
      {"a2", 500, std::string(70000, 'x')},
  };
  for (std::size_t i = 0; i < responses.size(); ++i) {
    conn->script.push_back(Returns(testing::Text(requestJson("r" + std::to_string(i)))));
  }
  closeAfterTexts(responses.size());
  // Answers by position and not by id: the request "r0" gets responses[0], whose Id is empty. The
  // activity completes inside the reader's own call, before the next message is read. at() throws
  // if more requests arrive than there are responses.
  service.onRun = [&, next = std::size_t{0}](const domain::ActivityRequest&,
                                             const domain::ActivityDone& done) mutable {
    done(responses.at(next++));
  };

  Status s = RunBounded(handler);

  ASSERT_TRUE(s.ok());
  const std::vector<std::string> sent = payloads(conn->writes, ws::Opcode::kText);
  ASSERT_EQ(sent.size(), responses.size());
  // Spelled out by hand, unlike the loop below, which compares with the marshaller. This fixes the
  // format: fields with empty or zero values are written and not left out, and they stand in this
  // order.
  EXPECT_EQ(sent[0], R"({"id":"","statusCode":0,"body":""})");
  for (std::size_t i = 0; i < responses.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i], domain::marshalSimulatorResponse(responses[i]).value());
  }
  EXPECT_TRUE(TestLog().Find("failed to write a message").empty());
}

// Codes 1000, 1001 and 1006 count as ordinary ends and leave no "unexpected close" record; the
// other codes tried here do. The last two endings are built from an Error and carry no close of
// the peer, so they leave none either, although they did end the session.
TEST_F(SessionTest, OnlyUnexpectedCloseCodesAreLogged) {
  struct Case {
    const char* name;
    FakeRead ending;
    const char* logged;  // nullptr: no record
  };
  // The logged text has up to three parts: the code, the name of the code if it has one, and the
  // reason if it is not empty. So 1011 shows all three, 1005 has a name but no reason, and 4000
  // has neither.
  const Case cases[] = {
      {"normal", Closed(1000), nullptr},
      {"going away", Closed(1001, "bye"), nullptr},
      {"end of stream", Closed(1006, "unexpected EOF"), nullptr},
      {"internal error", Closed(1011, "restarting"),
       "websocket: close 1011 (internal server error): restarting"},
      {"empty close frame", Closed(1005), "websocket: close 1005 (no status)"},
      {"application code", Closed(4000), "websocket: close 4000"},
      {"deadline", FakeRead(Error("read tcp 127.0.0.1:1: i/o timeout")), nullptr},
      {"read limit", FakeRead(Error("websocket: read limit exceeded")), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog().Clear();
    // A script and its counters serve one session, so each case gets a new record, and a new dial
    // to go with it, because the old dial still holds the old record.
    conn = std::make_shared<ConnRecord>();
    conn->script = {Returns(c.ending)};
    handler.dial = DialFake(conn);

    Status s = RunBounded(handler);

    ASSERT_TRUE(s.ok());
    const std::vector<LogRecord> closes = TestLog().Find("unexpected close");
    if (c.logged == nullptr) {
      EXPECT_TRUE(closes.empty());
    } else {
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].level, log::Level::kError);
      EXPECT_THAT(closes[0].fields, ElementsAre(Pair("error", c.logged)));
    }
    // Whatever ended the session, the reader and the writer each leave their own last record.
    // at(0) throws when the record is missing, which fails the test instead of reading past the
    // end.
    EXPECT_THAT(TestLog().Find("ws read").at(0).fields, ElementsAre(Pair("action", "defer")));
    EXPECT_THAT(TestLog().Find("ws write").at(0).fields, ElementsAre(Pair("action", "done")));
    EXPECT_EQ(conn->closes, 1);
  }
}

// However the session ends, one record says why and how many activities got no answer.
TEST_F(SessionTest, EachEndingIsToldByOneRecord) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    FakeRead ending;
    log::Level level;
    Fields fields;
  };
  // The peer's close frame gives level Info with its code and reason, even for 1011, which is
  // logged as unexpected elsewhere. The other endings give Warn. Their cause follows the kind of
  // the error: kTimeout, kTooLarge and kProtocol have their own wording, while kClosed without a
  // peer's close and an error without a kind both become "connection lost". Code 1006 is told as
  // an end of stream, without code or reason.
  const Case cases[] = {
      {"simulator's close",
       Closed(1000, "done"),
       log::Level::kInfo,
       {{"cause", "closed by the simulator"},
        {"code", "1000"},
        {"reason", "done"},
        {"unanswered", "1"}}},
      {"simulator's unexpected close",
       Closed(1011, "restarting"),
       log::Level::kInfo,
       {{"cause", "closed by the simulator"},
        {"code", "1011"},
        {"reason", "restarting"},
        {"unanswered", "1"}}},
      {"end of stream",
       Closed(1006, "unexpected EOF"),
       log::Level::kWarn,
       {{"cause", "end of stream"}, {"unanswered", "1"}}},
      {"no pong",
       FakeRead(Error(ErrorKind::kTimeout, "read tcp 127.0.0.1:1: i/o timeout")),
       log::Level::kWarn,
       {{"cause", "no pong in time"},
        {"error", "read tcp 127.0.0.1:1: i/o timeout"},
        {"unanswered", "1"}}},
      {"oversize message",
       FakeRead(Error(ErrorKind::kTooLarge, "websocket: read limit exceeded")),
       log::Level::kWarn,
       {{"cause", "message too large"},
        {"error", "websocket: read limit exceeded"},
        {"unanswered", "1"}}},
      {"protocol fault",
       FakeRead(Error(ErrorKind::kProtocol, "websocket: bad opcode 3")),
       log::Level::kWarn,
       {{"cause", "protocol error"}, {"error", "websocket: bad opcode 3"}, {"unanswered", "1"}}},
      {"connection closed here",  // of the peer's close's kind, without one
       FakeRead(
           Error(ErrorKind::kClosed, "read tcp 127.0.0.1:1: use of closed network connection")),
       log::Level::kWarn,
       {{"cause", "connection lost"},
        {"error", "read tcp 127.0.0.1:1: use of closed network connection"},
        {"unanswered", "1"}}},
      {"reset",
       FakeRead(Error("read tcp 127.0.0.1:1: connection reset by peer")),
       log::Level::kWarn,
       {{"cause", "connection lost"},
        {"error", "read tcp 127.0.0.1:1: connection reset by peer"},
        {"unanswered", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog().Clear();
    conn = std::make_shared<ConnRecord>();
    // Two activities: one answered, one still running when the session ends.
    conn->script = {Returns(testing::Text(requestJson("a1"))),
                    Returns(testing::Text(requestJson("a2"))), ReadStep{20ms, {}, c.ending}};
    handler.dial = DialFake(conn);
    // "a1" is answered at once and "a2" never. The 20ms before the ending give the writer time to
    // send the first answer; if the ending came sooner, that answer could still be waiting and
    // count as unanswered too.
    service.onRun = [](const domain::ActivityRequest& r, const domain::ActivityDone& done) {
      if (r.Id == "a1") done({"a1", 200, "done a1"});
    };

    Status s = RunBounded(handler);

    ASSERT_TRUE(s.ok());
    const std::vector<LogRecord> ended = TestLog().Find("session ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].level, c.level);
    // Compares the whole list, so an extra field, a missing one or a changed order fails the test.
    EXPECT_EQ(ended[0].fields, c.fields);
  }
}

// With a period of 20ms the third ping is due after about 60ms, and its write delivers the peer's
// close. The scripted pong comes at about 5ms, well before that, so the run holds one pong, three
// pings and then the end.
TEST_F(SessionTest, PingsEveryPeriodAndPongsMoveTheReadDeadline) {
  options.WebSocket.PingPeriod = 20ms;
  options.WebSocket.PongWait = 40s;
  conn->script = {Pause(5ms, [](FakeConn& c) { c.ReceivePong(); })};
  conn->afterWrite = [pings = 0](FakeConn& c, const Write& w) mutable {
    if (w.type == ws::Opcode::kPing && ++pings == 3) c.Deliver(Closed(1000));
  };

  Status s = RunBounded(handler);

  ASSERT_TRUE(s.ok());
  EXPECT_THAT(payloads(conn->writes, ws::Opcode::kPing), ElementsAre("", "", ""));
  EXPECT_EQ(conn->writes.size(), 3u);
  // TimePoint{} is the value the fake starts with, so a difference shows that the handler had set
  // a write deadline before the ping went out.
  for (const Write& w : conn->writes) EXPECT_NE(w.deadline, ws::TimePoint{});
  const std::vector<LogRecord> pings = TestLog().Find("ws write");
  ASSERT_EQ(pings.size(), 4u);  // three pings, then the end
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pings[i].level, log::Level::kDebug);
    EXPECT_THAT(pings[i].fields, ElementsAre(Pair("action", "ping")));
  }
  // The first deadline is set when the session starts and the second by the pong. Both add the
  // same PongWait, so the second is later by the time that passed in between.
  ASSERT_EQ(conn->readDeadlines.size(), 2u);
  EXPECT_GT(conn->readDeadlines[1], conn->readDeadlines[0]);
  const std::vector<LogRecord> reads = TestLog().Find("ws read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].level, log::Level::kDebug);
  EXPECT_THAT(reads[0].fields, ElementsAre(Pair("action", "pong")));
  EXPECT_THAT(reads[1].fields, ElementsAre(Pair("action", "defer")));
}

// The peer reads slowly: a response takes longer to write than the ping period.
TEST_F(SessionTest, APingDueDuringAResponseGoesOutBesideIt) {
  // Together with the write time of 100ms this makes the overlap: the response begins at once, the
  // first ping is due after 30ms, and the response is still being written until about 100ms. A
  // writer that waited for the response before pinging would put "ping begins" after "response
  // ends".
  options.WebSocket.PingPeriod = 30ms;
  conn->script = {Returns(testing::Text(requestJson("a1")))};
  service.onRun = [](const domain::ActivityRequest& r, const domain::ActivityDone& done) {
    done({r.Id, 200, "resp"});
  };
  conn->writeTime = 100ms;
  // The notes go into the same timeline as the log records, so their positions can be compared
  // with positionOf.
  conn->beforeWrite = [](FakeConn&, const Write& w) {
    TestLog().Note(w.type == ws::Opcode::kPing ? "ping begins" : "response begins");
  };
  // Ends the session after the first ping has been written. The count makes sure the close is
  // delivered once, even if another ping is written before the session is over.
  conn->afterWrite = [pings = 0](FakeConn& c, const Write& w) mutable {
    if (w.type == ws::Opcode::kText) TestLog().Note("response ends");
    if (w.type == ws::Opcode::kPing && ++pings == 1) c.Deliver(Closed(1000));
  };

  Status s = RunBounded(handler);

  ASSERT_TRUE(s.ok());
  const std::vector<std::string> timeline = TestLog().Timeline();
  EXPECT_LT(positionOf(timeline, "response begins"), positionOf(timeline, "ping begins"));
  EXPECT_LT(positionOf(timeline, "ping begins"), positionOf(timeline, "response ends"));
  // Under the response's deadline, and logged once written.
  ASSERT_GE(conn->writes.size(), 2u);
  EXPECT_EQ(conn->writes[1].type, ws::Opcode::kPing);
  // Compared for equality: two deadlines worked out at different moments would differ, so this
  // shows that the ping did not set one of its own and so did not move the response's limit.
  EXPECT_EQ(conn->writes[1].deadline, conn->writes[0].deadline);
  EXPECT_THAT(TestLog().Find("ws write").at(0).fields, ElementsAre(Pair("action", "ping")));
  EXPECT_TRUE(TestLog().Find("failed to write a message").empty());
}

TEST_F(SessionTest, FailedWriteEndsTheSession) {
  struct Case {
    const char* name;
    bool ping;  // else a response
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // The record of a failed response carries the message that could not be sent; a ping has no
  // message to name, so its record holds the error alone.
  const Case cases[] = {
      {"ping", true, {{"error", "write tcp: broken pipe"}}},
      {"response",
       false,
       {{"message", domain::marshalSimulatorResponse({"a1", 200, "resp"}).value()},
        {"error", "write tcp: broken pipe"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog().Clear();
    conn = std::make_shared<ConnRecord>();
    handler.dial = DialFake(conn);
    // Decides which write comes first and therefore fails: a ping after 10ms when nothing else is
    // to be sent, or the response when the ping is an hour away.
    options.WebSocket.PingPeriod = c.ping ? 10ms : 1h;
    if (!c.ping) conn->script = {Returns(testing::Text(requestJson("a1")))};
    service.onRun = [](const domain::ActivityRequest& r, const domain::ActivityDone& done) {
      done({r.Id, 200, "resp"});
    };
    conn->failWrite = [](const Write&, std::size_t) {
      return std::optional<Error>(Error("write tcp: broken pipe"));
    };

    Status s = RunBounded(handler);

    // A session that was connected and then lost returns an ok status; the failure is told in the
    // log. The tests here see an error returned when the address, the dial or a task fails.
    ASSERT_TRUE(s.ok());
    // One write and no more: after a failed write the writer attempts neither another message nor
    // a close frame.
    EXPECT_EQ(conn->writes.size(), 1u);
    const std::vector<LogRecord> failed = TestLog().Find("failed to write a message");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::kError);
    EXPECT_EQ(failed[0].fields, c.fields);
    // The writer returns without waiting for the reader; the session ends, and closing the
    // connection ends the reader, which records nothing more.
    EXPECT_TRUE(TestLog().Find("ws write").empty());
    const std::vector<std::string> timeline = TestLog().Timeline();
    EXPECT_LT(positionOf(timeline, "failed to write a message"),
              positionOf(timeline, "session ended"));
    EXPECT_LT(positionOf(timeline, "session ended"), positionOf(timeline, "conn closed"));
    EXPECT_EQ(positionOf(timeline, "ws read"), std::string::npos);
    EXPECT_TRUE(TestLog().Find("unexpected close").empty());
    const std::vector<LogRecord> ended = TestLog().Find("session ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].level, log::Level::kWarn);
    // A response whose write failed counts as unanswered, hence "1". In the ping case no activity
    // was started, hence "0".
    EXPECT_THAT(ended[0].fields,
                ElementsAre(Pair("cause", "write failed"), Pair("error", "write tcp: broken pipe"),
                            Pair("unanswered", c.ping ? "0" : "1")));
  }
}

// Responses that finish in the same turn go out as one batch; a write that fails in it names its
// own message, and the responses after it count as unanswered.
TEST_F(SessionTest, AFailedWriteInABatchNamesItsMessageAndCountsTheRest) {
  const std::vector<std::string> ids = {"a1", "a2", "a3"};
  for (const std::string& id : ids) conn->script.push_back(Returns(testing::Text(requestJson(id))));
  std::vector<std::pair<std::string, domain::ActivityDone>> running;
  // Completes the three activities within the third request's call on the session's thread. The
  // writer cannot run in between, so it finds the three responses waiting together.
  service.onRun = [&](const domain::ActivityRequest& r, domain::ActivityDone done) {
    running.emplace_back(r.Id, std::move(done));
    if (running.size() < ids.size()) return;
    for (const auto& [id, finish] : running) finish({id, 200, "done " + id});
  };
  // The index counts from 0, so "a1" is written, "a2" fails and "a3" is not attempted.
  conn->failWrite = [](const Write&, std::size_t index) -> std::optional<Error> {
    if (index == 1) return Error("write tcp: broken pipe");
    return std::nullopt;
  };

  Status s = RunBounded(handler);

  ASSERT_TRUE(s.ok());
  // The failed "a2" is in the list because the connection was asked to write it; "a3" is missing
  // because it was not.
  EXPECT_EQ(payloads(conn->writes, ws::Opcode::kText),
            (std::vector<std::string>{responseFor("a1"), responseFor("a2")}));
  const std::vector<LogRecord> failed = TestLog().Find("failed to write a message");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0].fields, ElementsAre(Pair("message", responseFor("a2")),
                                            Pair("error", "write tcp: broken pipe")));
  const std::vector<LogRecord> ended = TestLog().Find("session ended");
  ASSERT_EQ(ended.size(), 1u);
  // Three activities less the one answer that went out leaves 2: "a2", whose write failed, and
  // "a3", which was still waiting in the batch.
  EXPECT_THAT(ended[0].fields,
              ElementsAre(Pair("cause", "write failed"), Pair("error", "write tcp: broken pipe"),
                          Pair("unanswered", "2")));
}

// The ping beside a response breaks the connection first: its failure is the one reported.
TEST_F(SessionTest, AFailedPingBesideAResponseIsTheOneFailureLogged) {
  // The ping is due at 30ms while the response takes 100ms, so it starts beside a response that is
  // still being written. Just the ping is made to fail.
  options.WebSocket.PingPeriod = 30ms;
  conn->script = {Returns(testing::Text(requestJson("a1")))};
  service.onRun = [](const domain::ActivityRequest& r, const domain::ActivityDone& done) {
    done({r.Id, 200, "resp"});
  };
  conn->writeTime = 100ms;
  conn->failWrite = [](const Write& w, std::size_t) -> std::optional<Error> {
    if (w.type == ws::Opcode::kPing) return Error("write tcp: i/o timeout");
    return std::nullopt;
  };

  Status s = RunBounded(handler);

  ASSERT_TRUE(s.ok());
  const std::vector<LogRecord> failed = TestLog().Find("failed to write a message");
  ASSERT_EQ(failed.size(), 1u);
  // The record has no "message" field, which tells that the ping's failure was logged and not the
  // response's. With a single record, the response that went down with the connection adds none of
  // its own.
  EXPECT_THAT(failed[0].fields, ElementsAre(Pair("error", "write tcp: i/o timeout")));
  EXPECT_TRUE(TestLog().Find("ws write").empty());
}

// Stands for whatever a process had installed before the session (the log's flush on a fatal
// signal, say): the session must hand it back.
extern "C" void handlerFromBefore(int) {}

// Installs handlerFromBefore for the session's signals while it lives; then their defaults.
struct SignalsFromBefore {
  // The braces set the whole structure to zero, so no flags are in force. The word "struct" is
  // needed because a function named sigaction exists as well and would hide the type.
  SignalsFromBefore() {
    for (const int signal : kSignals) {
      struct sigaction action {};
      action.sa_handler = handlerFromBefore;
      sigemptyset(&action.sa_mask);
      sigaction(signal, &action, nullptr);
    }
  }
  // Goes back to the defaults, not to what was there before the constructor, so an object of this
  // type should not be nested in another.
  ~SignalsFromBefore() {
    for (const int signal : kSignals) std::signal(signal, SIG_DFL);
  }
  // Whether each still has the handler from before.
  static bool HandedBack() {
    // A null new action makes sigaction report the current one without changing it, so the check
    // can be repeated.
    for (const int signal : kSignals) {
      struct sigaction current {};
      sigaction(signal, nullptr, &current);
      if (current.sa_handler != handlerFromBefore) return false;
    }
    return true;
  }
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
};

// SIGINT (Ctrl-C), SIGTERM (a process manager's stop) and SIGHUP (the terminal closed) end the
// session alike, and the signals then have the dispositions they had before.
TEST_F(SessionTest, InterruptClosesAndEndsWhenThePeerAnswers) {
  // Lives across the whole loop and is not renewed between cases, so each further case starts from
  // the handlers that the session before it handed back.
  const SignalsFromBefore installed;
  for (const auto& [signal, name] :
       {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    TestLog().Clear();
    conn = std::make_shared<ConnRecord>();
    handler.dial = DialFake(conn);
    options.WebSocket.WriteWait = 9s;
    // Raised on the session's thread while the writer waits for events.
    conn->script = {Pause(20ms, [signal = signal](FakeConn&) { std::raise(signal); })};
    // Plays a peer that answers the close frame at once with its own normal close, so the wait for
    // the peer ends early.
    conn->afterWrite = [](FakeConn& c, const Write& w) {
      if (w.type == ws::Opcode::kClose) c.Deliver(Closed(1000));
    };

    const auto before = ws::Clock::now();
    Status s = RunBounded(handler);

    ASSERT_TRUE(s.ok());
    ASSERT_EQ(conn->writes.size(), 1u);
    EXPECT_EQ(conn->writes[0].type, ws::Opcode::kClose);
    // The close code as two bytes with the high byte first: 0x03 * 256 + 0xe8 = 768 + 232 = 1000,
    // a normal closure. No reason text follows it.
    EXPECT_EQ(conn->writes[0].payload, std::string("\x03\xe8", 2));
    EXPECT_GE(conn->writes[0].deadline, before + 9s);
    const std::vector<LogRecord> interrupts = TestLog().Find("os interrupt");
    ASSERT_EQ(interrupts.size(), 1u);
    EXPECT_EQ(interrupts[0].level, log::Level::kDebug);
    EXPECT_TRUE(interrupts[0].fields.empty());
    // The writer waited for the reader's end, then the connection was closed.
    const std::vector<std::string> timeline = TestLog().Timeline();
    EXPECT_LT(positionOf(timeline, "os interrupt"), positionOf(timeline, "ws read"));
    EXPECT_LT(positionOf(timeline, "ws read"), positionOf(timeline, "conn closed"));
    EXPECT_TRUE(TestLog().Find("ws write").empty());
    const std::vector<LogRecord> ended = TestLog().Find("session ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].level, log::Level::kInfo);
    EXPECT_THAT(ended[0].fields, ElementsAre(Pair("cause", "interrupted"), Pair("signal", name),
                                             Pair("unanswered", "0")));
    // Checks the three signals in each case, not just the one raised, since a session takes over
    // and hands back the whole set.
    EXPECT_TRUE(SignalsFromBefore::HandedBack());
  }
}

// The interrupt comes at about 20ms and the close frame follows, but this peer does not answer it.
// The session then waits a second and ends by itself. The second interrupt, 100ms into the wait,
// and the late response, 150ms into it, both fall well inside that second and must neither shorten
// it nor cause another write.
TEST_F(SessionTest, InterruptWithASilentPeerWaitsOneSecondAndIgnoresASecondInterrupt) {
  const SignalsFromBefore installed;
  conn->script = {Returns(testing::Text(requestJson("a1"))),
                  Pause(20ms, [](FakeConn&) { std::raise(SIGINT); })};
  domain::ActivityDone finish;
  service.onRun = [&](const domain::ActivityRequest&, domain::ActivityDone done) {
    finish = std::move(done);
  };
  // During the wait after the close: a second interrupt, and a response that is never sent.
  conn->afterWrite = [&finish](FakeConn& c, const Write& w) {
    // Just the close frame starts the two timed events, so their delays count from the beginning
    // of the wait and not from the start of the session.
    if (w.type != ws::Opcode::kClose) return;
    c.After(100ms, [] { std::raise(SIGINT); });
    c.After(150ms, [&finish] { finish({"a1", 200, "done a1"}); });
  };

  const auto before = std::chrono::steady_clock::now();
  Status s = RunBounded(handler);
  const auto elapsed = std::chrono::steady_clock::now() - before;

  ASSERT_TRUE(s.ok());
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(conn->writes[0].type, ws::Opcode::kClose);
  // The second SIGINT leaves no record of its own: once the session is closing, a further
  // interrupt changes nothing.
  EXPECT_EQ(TestLog().Find("os interrupt").size(), 1u);
  EXPECT_GE(elapsed, 1s);
  // The session ended before the reader did; the reader then ends without a record, and the
  // session's record is the last one.
  const std::vector<std::string> timeline = TestLog().Timeline();
  EXPECT_LT(positionOf(timeline, "session ended"), positionOf(timeline, "conn closed"));
  EXPECT_EQ(positionOf(timeline, "ws read"), std::string::npos);
  EXPECT_THAT(
      TestLog().Find("session ended").at(0).fields,
      ElementsAre(Pair("cause", "interrupted"), Pair("signal", "SIGINT"), Pair("unanswered", "1")));
  // Wanted() is how a late activity learns that its response has no taker any more. The response
  // came after the close frame, so it was not sent, which is why it counts as unanswered above.
  EXPECT_FALSE(finish.Wanted());
  EXPECT_TRUE(SignalsFromBefore::HandedBack());
}

// Started under nohup (SIGHUP ignored), a hang-up ends neither the session nor the process.
TEST_F(SessionTest, AnIgnoredHangUpStaysIgnored) {
  // Must be set before the session starts, since the session looks at the disposition it finds: a
  // signal that is already ignored is left alone, unlike the handlers in the tests above.
  std::signal(SIGHUP, SIG_IGN);
  conn->script = {Pause(20ms, [](FakeConn& c) {
    std::raise(SIGHUP);
    // The 50ms give the session time to react if it had taken the signal after all; an "os
    // interrupt" record would then show up below. The peer's close is what ends the run.
    c.After(50ms, [&c] { c.Deliver(Closed(1000)); });
  })};

  Status s = RunBounded(handler);

  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(TestLog().Find("os interrupt").empty());
  EXPECT_THAT(TestLog().Find("session ended").at(0).fields.at(0),
              Pair("cause", "closed by the simulator"));
  struct sigaction current {};
  sigaction(SIGHUP, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  // The disposition belongs to the whole process, so it is put back for the tests that follow.
  std::signal(SIGHUP, SIG_DFL);
}

// An interrupt is taken whatever the writer is doing. A write under way gets a second to end,
// and the close follows it; one that cannot end in that second (a peer that stopped reading)
// is cut short by dropping the connection: no close frame can follow half a frame. Either way
// the session's last record names the signal.
TEST_F(SessionTest, AnInterruptDuringAWriteIsTakenWithinASecond) {
  struct Case {
    const char* name;
    int signal;
    std::chrono::milliseconds writeTime;
    bool closeSent;
  };
  // The write time is set against the one second of grace: 200ms fits into it, so the response is
  // completed and the close frame follows; an hour does not, so the connection is dropped after a
  // second.
  const Case cases[] = {
      {"SIGINT, the write ends in time", SIGINT, 200ms, true},
      {"SIGTERM, the write ends in time", SIGTERM, 200ms, true},
      {"SIGINT, the peer stopped reading", SIGINT, 1h, false},
      {"SIGTERM, the peer stopped reading", SIGTERM, 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog().Clear();
    conn = std::make_shared<ConnRecord>();
    handler.dial = DialFake(conn);
    conn->script = {Returns(testing::Text(requestJson("a1")))};
    service.onRun = [](const domain::ActivityRequest& r, const domain::ActivityDone& done) {
      done({r.Id, 200, "resp"});
    };
    conn->writeTime = c.writeTime;
    // Raised as the response's write begins, so the whole write time lies after the signal. The
    // check of the type keeps the close frame's own write from raising it again.
    conn->beforeWrite = [signal = c.signal](FakeConn&, const Write& w) {
      if (w.type == ws::Opcode::kText) std::raise(signal);
    };
    conn->afterWrite = [](FakeConn& conn, const Write& w) {
      if (w.type == ws::Opcode::kClose) conn.Deliver(Closed(1000));
    };

    const auto before = std::chrono::steady_clock::now();
    Status s = RunBounded(handler);
    const auto elapsed = std::chrono::steady_clock::now() - before;

    ASSERT_TRUE(s.ok());
    ASSERT_FALSE(conn->writes.empty());
    EXPECT_EQ(conn->writes[0].type, ws::Opcode::kText);
    EXPECT_EQ(TestLog().Find("os interrupt").size(), 1u);
    // A write that was cut short by the session's own drop is not reported as a failed write; the
    // interrupt is the cause that counts.
    EXPECT_TRUE(TestLog().Find("failed to write a message").empty());
    if (c.closeSent) {
      ASSERT_EQ(conn->writes.size(), 2u);
      EXPECT_EQ(conn->writes[1].type, ws::Opcode::kClose);
      EXPECT_EQ(conn->drops, 0);
    } else {
      EXPECT_EQ(conn->writes.size(), 1u);
      EXPECT_EQ(conn->drops, 1);
      EXPECT_GE(elapsed, 1s);
    }
    const std::vector<LogRecord> ended = TestLog().Find("session ended");
    ASSERT_EQ(ended.size(), 1u);
    // A response that was written to its end counts as answered even though the signal came first;
    // the one that was cut short does not.
    EXPECT_THAT(ended[0].fields,
                ElementsAre(Pair("cause", "interrupted"),
                            Pair("signal", c.signal == SIGINT ? "SIGINT" : "SIGTERM"),
                            Pair("unanswered", c.closeSent ? "0" : "1")));
    // After a proper close the closing of the connection comes last. After a drop there is no such
    // step, so the session's own record ends the timeline.
    EXPECT_EQ(TestLog().Timeline().back(), c.closeSent ? "conn closed" : "session ended");
  }
}

// The session ends (here by the simulator's close) while a local answer is still on its way, and
// the answer comes while the connection is being closed. The session's record stays its last:
// the activity is abandoned, with no "activity response" after the end, and counts as
// unanswered. The real activity service, on the session's loop, against a slow resource.
TEST_F(SessionTest, AnAnswerDuringTheCloseLeavesNoRecordAfterTheEnd) {
  // The times are chosen to overlap: the resource answers after about 200ms, the simulator's close
  // is read at about 50ms, and closing the connection takes 600ms more, to about 650ms. So the
  // answer arrives in the middle of the closing, while the loop is still running.
  dramlet::testing::TestServer resource([](const dramlet::testing::ReceivedRequest&) {
    return dramlet::testing::Reply(200, "late", {}, 200ms);
  });
  // Declared before the service and the handler, which both keep a pointer to it, so that it is
  // destroyed after them. Sharing one loop is what allows the service's work to go on during the
  // close.
  boost::asio::io_context loop(1);
  service::ActivityService activities(&options, &loop);
  WebHandler session(&options, &activities);
  session.loop = &loop;
  session.dial = DialFake(conn);
  conn->script = {
      Returns(testing::Text(R"({"id":"a1","verb":"POST","path":"/x","port":)" +
                            std::to_string(resource.Port()) + "}")),
      ReadStep{50ms, {}, Closed(1000)},
  };
  conn->closeTime = 600ms;

  Status s = RunBounded(session);

  ASSERT_TRUE(s.ok());
  // Shows that the activity really reached the resource, so the missing "activity response" means
  // it was abandoned and not that it had never begun.
  EXPECT_EQ(resource.Requests().size(), 1u);
  EXPECT_EQ(TestLog().Find("running activity").size(), 1u);
  EXPECT_TRUE(TestLog().Find("activity response").empty());
  const std::vector<LogRecord> records = TestLog().Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().msg, "session ended");
  EXPECT_THAT(records.back().fields,
              ElementsAre(Pair("cause", "closed by the simulator"), Pair("code", "1000"),
                          Pair("reason", ""), Pair("unanswered", "1")));
}

// A task that throws (here the runner, inside the reader) ends the session with its failure;
// nothing is thrown out of the session's loop.
TEST_F(SessionTest, ATaskThatThrowsEndsTheSessionWithItsFailure) {
  // The request is there to make the reader call the runner, whose onRun throws. No close is
  // scripted, so it is the exception that has to end the run.
  conn->script = {Returns(testing::Text(requestJson("a1")))};
  service.onRun = [](const domain::ActivityRequest&, const domain::ActivityDone&) {
    throw std::runtime_error("boom");
  };

  Status s = RunBounded(handler);

  // Unlike a lost connection, which returns an ok status, an exception becomes the returned error:
  // a fixed beginning followed by the text of what().
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "the session failed: boom");
}

TEST_F(SessionTest, ResponseAfterTheSessionIsDropped) {
  // The close follows the request without a delay, so the session is over while the activity is
  // still running; the test keeps its ActivityDone and uses it after RunBounded has returned.
  conn->script = {Returns(testing::Text(requestJson("a1"))), Returns(Closed(1000))};
  domain::ActivityDone finish;
  service.onRun = [&](const domain::ActivityRequest&, domain::ActivityDone done) {
    finish = std::move(done);
  };

  Status s = RunBounded(handler);

  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(finish);
  // The session's loop is gone; a late activity must not reach it, and is told so.
  EXPECT_FALSE(finish.Wanted());
  // The thread takes its own copy of finish and calls it once the session is gone. The service's
  // destructor joins the thread, so it does not outlive the fixture.
  service.Spawn([finish] { finish({"a1", 200, "done a1"}); });
  EXPECT_TRUE(payloads(conn->writes, ws::Opcode::kText).empty());
}

}  // namespace
}  // namespace dramlet::web
