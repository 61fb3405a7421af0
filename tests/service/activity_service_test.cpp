/*
 * Runs ActivityService against real servers on the loopback interface and checks what goes over
 * the wire, what the caller gets back, what is logged and what an observer is told. A test starts
 * a TestServer, hands the service an activity with that server's port, and blocks on a Collector
 * until the completion callback has delivered. Log records go to one logger shared by the whole
 * process, which the fixture empties before each of its tests. The later tests cover the extra
 * header fields: how they are parsed, which count as secret, and where redirects may carry them.
 */
#include "service/activity_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "domain/activity.h"
#include "http/http.h"
#include "log/log.h"
#include "test_server.h"

namespace dramlet::service {
namespace {

using namespace std::chrono_literals;
using testing::Never;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

// The responses the activities complete with, for the test to wait on.
class Collector {
 public:
  // The callback holds a plain pointer to this collector, so the collector must outlive the
  // activities it is given to. Several callbacks may feed one collector, which then shows the
  // order of completion.
  domain::ActivityDone Done() {
    return [this](domain::ActivityResponse response) {
      std::lock_guard lock(mu_);
      responses_.push_back(std::move(response));
      cv_.notify_all();
    };
  }
  // The first `n` responses, or fewer when they do not come within 20 s.
  std::vector<domain::ActivityResponse> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first sleep, so a response that came before the call is
    // not missed. A timeout is not reported as such; callers check the size of the result.
    cv_.wait_for(lock, 20s, [&] { return responses_.size() >= n; });
    return responses_;
  }
  // Does not wait, which suits a check that nothing has arrived.
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return responses_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<domain::ActivityResponse> responses_;
};

// Keeps the records the service writes, with copies of the activity records they carry.
class RecordingLogger : public log::Logger {
 public:
  struct Entry {
    std::string msg;
    std::string key;
    // At most the member that matches the record's key is filled; the other keeps its default
    // value.
    domain::ActivityRequest request;
    domain::ActivityResponse response;
    std::int64_t number = 0;  // the last integer field's
    log::Level level = log::Level::kInfo;
  };
  RecordingLogger() : Logger(log::Level::kDebug) {}

  std::vector<Entry> Take() {
    std::lock_guard lock(mu_);
    // Swapping in an empty vector under the lock means each call returns just what was written
    // since the one before, so a test can drop early records and look at later ones.
    return std::exchange(entries_, {});
  }

 protected:
  void write(log::Level level, std::string_view msg, log::Fields fields,
             log::Caller) const override {
    Entry e{std::string(msg), {}, {}, {}, 0, level};
    for (const auto& f : fields) {
      // Overwritten by each field in turn, so the entry ends up with the key of the last one.
      e.key = std::string(f.key());
      if (const auto* n = std::get_if<std::int64_t>(&f.value())) e.number = *n;
      // The service names its records by their type: "request" and "response".
      const auto* r = std::get_if<log::RecordRef>(&f.value());
      if (r != nullptr && e.key == "request") {
        // The key alone decides the type of the cast, so a record logged as "request" has to be a
        // domain::ActivityRequest. It is copied because the test reads the entry after this call
        // has returned.
        e.request = *static_cast<const domain::ActivityRequest*>(r->record);
      }
      if (r != nullptr && e.key == "response") {
        e.response = *static_cast<const domain::ActivityResponse*>(r->record);
      }
    }
    // Taken only now, since the entry is local until it is added; the vector is all that threads
    // share here.
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Entry> entries_;
};

RecordingLogger& recorder() {
  // The static initializer runs once, on the first call, so the logger is installed a single time
  // and lives on for all later tests. Until some test calls recorder(), nothing is captured.
  static const auto logger = [] {
    auto l = std::make_shared<RecordingLogger>();
    log::installLogger(l);
    return l;
  }();
  return *logger;
}

// The default body is an empty object, which is posted as "{}". Passing std::nullopt instead gives
// an absent body, which is posted as "null".
domain::ActivityRequest activity(std::string id, std::int64_t port, std::string path = "/x",
                                 std::string verb = "POST", json::Body body = json::Object{}) {
  domain::ActivityRequest a;
  a.Id = std::move(id);
  a.Port = port;
  a.Path = std::move(path);
  a.Verb = std::move(verb);
  a.Body = std::move(body);
  return a;
}

}  // namespace
}  // namespace dramlet::service

namespace dramlet::domain {
// GoogleTest finds this through the namespace of its argument, so it has to stand in
// dramlet::domain and outside the unnamed namespace. With it, a failed comparison prints the id,
// status and body.
void PrintTo(const ActivityResponse& r, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(r.Id) << ", " << r.StatusCode << ", "
      << ::testing::PrintToString(r.Body) << "}";
}
}  // namespace dramlet::domain

namespace dramlet::service {
namespace {

// The response the service should complete with.
domain::ActivityResponse response(std::string id, std::int64_t status, std::string body) {
  return {std::move(id), status, std::move(body)};
}

class ActivityServiceTest : public ::testing::Test {
 protected:
  // The logger outlives each test, so records left by an earlier one are thrown away here.
  void SetUp() override { recorder().Take(); }

  // Runs one activity and returns the one response it completes with.
  domain::ActivityResponse run(domain::ActivityRequest a) {
    // A fresh collector for each call keeps the responses of different activities apart.
    Collector responses;
    service_.RunActivity(std::move(a), responses.Done());
    const auto got = responses.WaitFor(1);
    // A missing or surplus response becomes a value no test expects, such as the id "(0
    // responses)" with status 0, so the caller's comparison fails and its message shows the count.
    return got.size() == 1 ? got[0]
                           : response("(" + std::to_string(got.size()) + " responses)", 0, "");
  }

  // Declared before service_, which is given its address, so the options are built first and
  // destroyed last.
  options::GlobalOptions options_;
  ActivityService service_{&options_};
};

TEST_F(ActivityServiceTest, PathsBecomeEncodedRequestTargets) {
  struct Case {
    std::string path;
    std::string wantTarget;
  };
  // The path is taken as a path and nothing else: "?" becomes %3F instead of starting a query, and
  // a bare "%" becomes %25. A missing leading slash is added, ".." is left alone, and bytes
  // outside ASCII are escaped one by one, so the two bytes of the accented letter give %C3%A9.
  const Case cases[] = {
      {"/api/items", "/api/items"},
      {"api/items", "/api/items"},
      {"", "/"},
      {"/items?id=3", "/items%3Fid=3"},
      {"/a b", "/a%20b"},
      {"/100%", "/100%25"},
      {"*", "/*"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/a/../b", "/a/../b"},
      {"/$&+,:;=@~", "/$&+,:;=@~"},
  };
  // The server answers with the target it received, so the response body shows what was on the
  // wire.
  TestServer server([](const ReceivedRequest& r) { return Reply(200, r.target); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(run(activity("a1", server.Port(), c.path)), response("a1", 200, c.wantTarget));
  }
}

TEST_F(ActivityServiceTest, BodyIsSentAsHtmlSafeJson) {
  struct Case {
    const char* name;
    json::Body body;
    std::string want;
  };
  // An absent body and an empty object are different on the wire. The last row gives "b" before
  // "a" and expects them sorted, and expects the number 1.0 to be written as 1.
  const Case cases[] = {
      {"absent", std::nullopt, "null"},
      {"empty", json::Object{}, "{}"},
      {"keys in byte order, <>& escaped",
       json::Object{{"b", json::Value(1.0)}, {"a", json::Value(std::string("<>&"))}},
       R"({"a":"\u003c\u003e\u0026","b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that its list of requests holds this case's request alone.
    TestServer server([](const ReceivedRequest&) { return Reply(200); });
    run(activity("a1", server.Port(), "/x", "POST", c.body));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.want);
    // The length counts the text after escaping, where each of the characters <, > and & takes six
    // bytes.
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(c.want.size()));
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  }
}

TEST_F(ActivityServiceTest, OnlyPostIsCarriedOut) {
  TestServer server([](const ReceivedRequest&) { return Reply(200); });
  // The verb is compared exactly, so other letter cases and a trailing space are refused, and the
  // answer quotes the verb unchanged.
  for (const std::string verb : {"post", "Post", "GET", "", "POST "}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(run(activity("v", server.Port(), "/x", verb)),
              response("v", 400, "un-supported activity request verb \"" + verb + "\""));
  }
  // The refusal comes before any connection is opened, not merely before a request is sent.
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(ActivityServiceTest, AnyStatusIsPassedBackWithTheBodyTrimmed) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Trimming covers Unicode white space as well: C2 A0 is a no-break space and E3 80 80 an
  // ideographic space. The first literal is split because "b" is a hex digit and would be read as
  // part of the escape. Space inside the body, as in the JSON row, stays.
  const Case cases[] = {
      {404, " \t not found \r\n", "not found"},
      {204, "", ""},
      {500,
       "\xC2\xA0"
       "boom\xE3\x80\x80",
       "boom"},
      {201, "{\"a\": 1}\n", "{\"a\": 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&](const ReceivedRequest&) { return Reply(c.status, c.body); });
    EXPECT_EQ(run(activity("s", server.Port())), response("s", c.status, c.want));
  }
}

TEST_F(ActivityServiceTest, FailedExchangesAnswer500WithTheFailureText) {
  // The port was free a moment ago and has no listener, so connecting to it is refused at once
  // instead of timing out.
  const int refused = testing::ClosedPort();
  const std::string p = std::to_string(refused);
  struct Case {
    const char* name;
    std::int64_t port;
    std::string path;
    std::string want;
  };
  // The prefix tells how far the exchange got. Port -1 already fails when the URL is parsed, while
  // 70000 parses and fails at the dial, so its text starts with "Post". An empty path stays empty
  // in the quoted URL, although a request for it would be sent with the target "/".
  const Case cases[] = {
      {"refused", refused, "/x",
       "Post \"http://localhost:" + p + "/x\": dial tcp localhost:" + p + ": connection refused"},
      {"refused, empty path", refused, "",
       "Post \"http://localhost:" + p + "\": dial tcp localhost:" + p + ": connection refused"},
      {"negative port", -1, "/x",
       "parse \"http://localhost:-1/x\": invalid port \":-1\" after host"},
      {"port above 65535", 70000, "/x",
       "Post \"http://localhost:70000/x\": dial tcp localhost:70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(activity("f", c.port, c.path)), response("f", 500, c.want));
  }
}

TEST_F(ActivityServiceTest, PortOptionReplacesTheRequestedPortBeforeLogging) {
  TestServer server([](const ReceivedRequest&) { return Reply(200, " ok "); });
  // Set after service_ was built and still obeyed, so the service has to read this option through
  // its pointer when an activity runs.
  options_.Port = server.Port();
  // The activity asks for port 9; the answer can come from the server only if the option replaced
  // that port.
  EXPECT_EQ(run(activity("p", 9)), response("p", 200, "ok"));
  ASSERT_EQ(server.Requests().size(), 1u);

  // The test reads the log as soon as the response is in, so the service has to write its
  // "activity response" record before it calls the completion callback.
  const auto entries = recorder().Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msg, "running activity");
  EXPECT_EQ(entries[0].key, "request");
  EXPECT_EQ(entries[0].request.Port, server.Port());
  EXPECT_EQ(entries[0].request.Id, "p");
  EXPECT_EQ(entries[1].msg, "activity response");
  EXPECT_EQ(entries[1].key, "response");
  EXPECT_EQ(entries[1].response.StatusCode, 200);
  // The server sent " ok ", so the record carries the body after trimming, just as the caller gets
  // it.
  EXPECT_EQ(entries[1].response.Body, "ok");
}

TEST_F(ActivityServiceTest, ActivitiesRunSideBySideAndAnswerInCompletionOrder) {
  TestServer server([](const ReceivedRequest& r) {
    // Only /slow is held back, by 300 ms, so /fast can finish first although it starts second.
    return Reply(200, r.target, {}, r.target == "/slow" ? 300ms : 0ms);
  });
  Collector responses;
  // Both activities have the same id, which shows that the service does not use the id to tell
  // running activities apart.
  service_.RunActivity(activity("same", server.Port(), "/slow"), responses.Done());
  service_.RunActivity(activity("same", server.Port(), "/fast"), responses.Done());
  const auto got = responses.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // The order is the reverse of the start order. A service that ran one activity at a time would
  // deliver /slow first.
  EXPECT_EQ(got[0], response("same", 200, "/fast"));
  EXPECT_EQ(got[1], response("same", 200, "/slow"));
}

TEST(ActivityServiceLifetime, DestructionAbandonsRunningActivities) {
  // This test has no fixture to call recorder(), so it installs the logger itself in case it runs
  // first or alone.
  recorder();
  TestServer server([](const ReceivedRequest&) { return Never(); });
  // The options and the collector are declared outside the block, so both are still alive while
  // the service is destroyed.
  options::GlobalOptions options;
  Collector responses;
  {
    ActivityService service(&options);
    service.RunActivity(activity("gone", server.Port()), responses.Done());
    // Waiting until the server has the request makes sure the exchange is under way. Without this
    // the service could be destroyed before the activity had begun, and the test would show
    // nothing.
    ASSERT_TRUE(server.WaitForRequests(1, 5s));
    ASSERT_EQ(server.Requests().size(), 1u);
  }
  // The server never answers, so reaching this line also shows that the destructor does not wait
  // for the exchange. An abandoned activity gets no response at all, not even a failure.
  EXPECT_EQ(responses.Count(), 0u);
}

// Keeps what the service reports, from whichever thread it reports on.
class RecordingObserver : public ActivityObserver {
 public:
  std::uint64_t Started(ActivityReport report) override {
    std::lock_guard lock(mu_);
    started_.push_back(std::move(report));
    // Keys count from 1, because the size is taken after the report is added: key 1 belongs to
    // started_[0].
    return started_.size();
  }
  void Finished(std::uint64_t key, const ActivityOutcome& outcome) override {
    std::lock_guard lock(mu_);
    finished_.emplace_back(key, outcome);
    // Only a finish wakes the waiter, since WaitFor counts outcomes and not starts.
    cv_.notify_all();
  }
  // The reports and the outcomes, once `n` activities have finished (or 20 s have passed).
  std::pair<std::vector<ActivityReport>, std::vector<std::pair<std::uint64_t, ActivityOutcome>>>
  WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return finished_.size() >= n; });
    // Both lists are copied under the same lock, so they show one moment.
    return {started_, finished_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ActivityReport> started_;
  std::vector<std::pair<std::uint64_t, ActivityOutcome>> finished_;
};

TEST_F(ActivityServiceTest, AnObserverSeesEachActivityAndAReplayAnswersOnlyItsCaller) {
  TestServer server([](const ReceivedRequest& r) {
    // Status 307 asks the client to repeat the same method and body at the new place, so /x must
    // receive a POST as well.
    if (r.target == "/hop") return Reply(307, "", {{"Location", "/x"}});
    return Reply(200, "  {\"ok\":true}\n");
  });
  RecordingObserver observer;
  // The observer is local to the test while service_ belongs to the fixture and lives longer, so
  // the pointer has to be reset before the test ends.
  service_.SetObserver(&observer);
  EXPECT_EQ(
      run(activity("a1", server.Port(), "/hop", "POST", json::Object{{"k", json::Value(1.0)}})),
      response("a1", 200, R"({"ok":true})"));
  const domain::ActivityResponse refused = run(activity("a2", testing::ClosedPort()));
  EXPECT_EQ(refused.Id, "a2");
  EXPECT_EQ(refused.StatusCode, 500);
  EXPECT_TRUE(refused.Body.starts_with("Post \"http://localhost:")) << refused.Body;
  EXPECT_EQ(run(activity("a3", server.Port(), "/x", "GET")),
            response("a3", 400, "un-supported activity request verb \"GET\""));
  // Drops the records of the three runs above, so that the check after the replay sees only what
  // the replay wrote.
  recorder().Take();

  // A replay: its outcome goes to its caller only, with no message and no record.
  std::promise<std::pair<std::uint64_t, std::int64_t>> replayed;
  // The 1 is the key the observer gave to the first activity, and it comes back as replayOf in the
  // fourth report.
  service_.Replay(activity("a1", server.Port(), "/x"), 1,
                  [&replayed](std::uint64_t key, const ActivityOutcome& o) {
                    replayed.set_value({key, o.response.StatusCode});
                  });
  auto done = replayed.get_future();
  // Waiting with a limit first lets a lost callback fail the test; get() alone would block for
  // ever.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  // Three activities were started before, so the replay gets key 4 from the same observer.
  EXPECT_EQ(done.get(), std::make_pair(std::uint64_t{4}, std::int64_t{200}));
  EXPECT_TRUE(recorder().Take().empty());

  // A delivered response does not prove that the observer has been told of the finish, so the test
  // waits for all four outcomes before it looks at them.
  const auto [reports, outcomes] = observer.WaitFor(4);
  service_.SetObserver(nullptr);
  ASSERT_EQ(reports.size(), 4u);
  ASSERT_EQ(outcomes.size(), 4u);
  // The body as posted, the redirect followed, the answer trimmed, the time taken.
  EXPECT_EQ(reports[0].request.Id, "a1");
  EXPECT_EQ(reports[0].body, R"({"k":1})");
  EXPECT_EQ(reports[0].replayOf, std::nullopt);
  EXPECT_EQ(outcomes[0].first, 1u);
  EXPECT_EQ(outcomes[0].second.response.Body, R"({"ok":true})");
  EXPECT_FALSE(outcomes[0].second.failed);
  EXPECT_GT(outcomes[0].second.duration.count(), 0);
  ASSERT_TRUE(outcomes[0].second.trace);
  // There is one head for each request sent: first /hop, then /x after the redirect.
  ASSERT_EQ(outcomes[0].second.trace->heads.size(), 2u);
  const std::string port = std::to_string(server.Port());
  // The first request as the client wrote it. Its Content-Length of 7 is the size of {"k":1}, and
  // Host names the port as well as the host.
  EXPECT_EQ(outcomes[0].second.trace->heads[0].fields,
            (http::Fields{{"Host", "localhost:" + port},
                          {"User-Agent", std::string(http::kUserAgent)},
                          {"Content-Length", "7"},
                          {"Accept", "application/json"},
                          {"Content-Type", "application/json"},
                          {"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(outcomes[0].second.trace->heads[1].method, "POST");
  EXPECT_EQ(outcomes[0].second.trace->heads[1].target, "/x");
  EXPECT_EQ(outcomes[0].second.trace->heads[1].version, "HTTP/1.1");
  ASSERT_EQ(outcomes[0].second.trace->redirects.size(), 1u);
  EXPECT_EQ(outcomes[0].second.trace->redirects[0].location, "/x");
  // A failure is the client's own 500; a verb other than POST has no exchange.
  EXPECT_TRUE(outcomes[1].second.failed);
  EXPECT_EQ(outcomes[1].second.response.StatusCode, 500);
  EXPECT_FALSE(outcomes[2].second.failed);
  EXPECT_EQ(outcomes[2].second.response.StatusCode, 400);
  EXPECT_FALSE(outcomes[2].second.trace);
  EXPECT_EQ(reports[3].replayOf, 1u);
  // The replayed activity was built with the default body, so this is its own body and not the
  // {"k":1} of the activity it refers to.
  EXPECT_EQ(reports[3].body, "{}");
}

// What the session received goes to the observer as it was, with or without an exchange; the
// activity itself runs as RunActivity runs it.
TEST_F(ActivityServiceTest, AnObserverGetsTheRequestMessageAsReceived) {
  TestServer server([](const ReceivedRequest&) { return Reply(200, "{}"); });
  RecordingObserver observer;
  service_.SetObserver(&observer);
  // The odd spacing, the unknown "extra" field and the 1.50 would be lost if the service wrote the
  // message anew from the parsed request. Comparing the text shows that it is handed on byte for
  // byte.
  const std::vector<std::pair<domain::ActivityRequest, std::string>> cases = {
      {activity("m1", server.Port()), R"({ "id":"m1", "verb":"POST", "extra":[1.50] })"},
      {activity("m2", server.Port(), "/x", "GET"), R"({"id":"m2","verb":"GET"})"},
  };
  for (const auto& [a, message] : cases) {
    Collector responses;
    service_.RunMessage(a, message, responses.Done());
    ASSERT_EQ(responses.WaitFor(1).size(), 1u);
  }
  const auto [reports, outcomes] = observer.WaitFor(2);
  service_.SetObserver(nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, cases[0].second);
  // The GET is refused with 400 without any exchange, yet its message is reported like the other.
  EXPECT_EQ(reports[1].message, cases[1].second);
  EXPECT_EQ(outcomes[1].second.response.StatusCode, 400);
  EXPECT_EQ(recorder().Take().size(), 4u);  // "running activity" and "activity response" each
}

// --- Nothing listening --------------------------------------------------------------------

TEST_F(ActivityServiceTest, ARefusedPortIsNamedOnceInAWarning) {
  const int first = testing::ClosedPort();
  const int second = testing::ClosedPort();
  const std::string p = std::to_string(first);
  const std::string refused =
      "Post \"http://localhost:" + p + "/x\": dial tcp localhost:" + p + ": connection refused";
  // The simulator's answer stays the failure text, every time.
  EXPECT_EQ(run(activity("r1", first)), response("r1", 500, refused));
  EXPECT_EQ(run(activity("r2", first)), response("r2", 500, refused));
  EXPECT_EQ(run(activity("r3", second)).StatusCode, 500);
  std::vector<std::pair<std::string, std::int64_t>> warnings;
  std::vector<std::string> messages;
  for (const auto& e : recorder().Take()) {
    messages.push_back(e.msg);
    // The number is the last integer field of the record, here the refused port.
    if (e.level == log::Level::kWarn) warnings.emplace_back(e.msg, e.number);
  }
  EXPECT_EQ(warnings, (std::vector<std::pair<std::string, std::int64_t>>{
                          {"nothing is listening on the local port", first},
                          {"nothing is listening on the local port", second}}));
  // The warning stands between the two usual records, so a run that warns writes three and the
  // repeat writes two: 3 + 2 + 3 = 8.
  EXPECT_EQ(messages,
            (std::vector<std::string>{"running activity", "nothing is listening on the local port",
                                      "activity response", "running activity", "activity response",
                                      "running activity", "nothing is listening on the local port",
                                      "activity response"}));
}

TEST_F(ActivityServiceTest, AServerThatAnswersIsNoReasonToWarn) {
  TestServer server([](const ReceivedRequest&) { return Reply(503, "down"); });
  // A 503 is an error, but it proves that something is listening, so it is passed on like any
  // other status.
  EXPECT_EQ(run(activity("s", server.Port())), response("s", 503, "down"));
  for (const auto& e : recorder().Take()) EXPECT_NE(e.level, log::Level::kWarn) << e.msg;
}

// --- Extra fields ---------------------------------------------------------------------------

TEST(ParseExtraField, AcceptsFieldsAndRefusesWhatTheClientOwnsOrTheWireCannotCarry) {
  struct Case {
    std::string text;
    std::string name;  // accepted: the name and value read
    std::string value;
    std::string error;  // refused: the reason
  };
  // The text is split at the first colon, so "Bearer a:b" keeps its own. Spaces and tabs around
  // the value go, but the name is not trimmed, and "X-Api-Key " is refused as no token. Names the
  // client owns are matched in any letter case. A line break is refused even at the end, where
  // trimming could have hidden it. The row with the NUL gives the length 8, as the literal would
  // otherwise end at that byte.
  const Case cases[] = {
      {"X-Api-Key: s3cret", "X-Api-Key", "s3cret", ""},
      {"X-Tenant:acme", "X-Tenant", "acme", ""},
      {"X-Spaces: \t a b \t", "X-Spaces", "a b", ""},
      {"X-Empty:", "X-Empty", "", ""},
      {"Authorization: Bearer a:b", "Authorization", "Bearer a:b", ""},
      {"accept: text/plain", "accept", "text/plain", ""},
      {"X-Utf8: caf\xC3\xA9", "X-Utf8", "caf\xC3\xA9", ""},
      {"no colon", "", "", "must be \"Name: value\""},
      {": value", "", "", "must be \"Name: value\""},
      {"X Y: 1", "", "", "the field name \"X Y\" is not a token"},
      {"X-Api-Key : 1", "", "", "the field name \"X-Api-Key \" is not a token"},
      {"X(1): 1", "", "", "the field name \"X(1)\" is not a token"},
      {"Host: evil", "", "", "the field \"Host\" is set by the client and cannot be given"},
      {"content-length: 5", "", "",
       "the field \"content-length\" is set by the client and cannot be given"},
      {"Transfer-Encoding: chunked", "", "",
       "the field \"Transfer-Encoding\" is set by the client and cannot be given"},
      {"Connection: close", "", "",
       "the field \"Connection\" is set by the client and cannot be given"},
      {"X-A: 1\r\nX-B: 2", "", "", "the value of \"X-A\" holds a CR, LF or NUL"},
      {"X-A: 1\n", "", "", "the value of \"X-A\" holds a CR, LF or NUL"},
      {std::string("X-A: a\0b", 8), "", "", "the value of \"X-A\" holds a CR, LF or NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseExtraField(c.text);
    // An empty error marks a row that must be accepted, which is why "X-Empty:" can expect an
    // empty value and still count as a success.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->first, c.name);
      EXPECT_EQ(got->second, c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(IsSecretField, CredentialsAndNamesThatSoundSecret) {
  // Letter case does not matter, and a telling part is enough: "X-Auth-User" and "x-access-token"
  // count although neither is a standard credential field.
  for (const char* secret : {"Authorization", "proxy-authorization", "Cookie", "X-Api-Key",
                             "X-Auth-User", "x-access-token", "Client-Secret", "KEY"}) {
    EXPECT_TRUE(IsSecretField(secret)) << secret;
  }
  // "Set-Cookie2x" is plain although it contains "Cookie", so that word does not count as a mere
  // part of a name, unlike "key".
  for (const char* plain : {"X-Tenant", "Accept", "User-Agent", "Set-Cookie2x", "X-Monkey"}) {
    SCOPED_TRACE(plain);
    // "Monkey" holds "key" too: a name is judged by what it holds, not by words.
    EXPECT_EQ(IsSecretField(plain), std::string_view(plain) == "X-Monkey");
  }
}

TEST_F(ActivityServiceTest, ExtraFieldsGoOnEveryRequestAndReplaceTheClientsOwn) {
  TestServer server([](const ReceivedRequest&) { return Reply(200); });
  options_.Headers = {"X-Api-Key: s3cret",  "accept: text/plain",
                      "User-Agent: mine/1", "Content-Type: application/vnd.x+json",
                      "X-Tenant: acme",     "X-Empty:"};
  // The fixture's service_ was built before the headers were set, so the test builds a service of
  // its own afterwards.
  ActivityService service(&options_);
  // Two activities, to show that the fields go on later requests as well as on the first.
  for (const char* id : {"a", "b"}) {
    Collector responses;
    service.RunActivity(activity(id, server.Port()), responses.Done());
    ASSERT_EQ(responses.WaitFor(1).size(), 1u);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.raw);
    // Every given field in full on the wire, each of the client's replaced once.
    for (const char* line :
         {"\r\nX-Api-Key: s3cret\r\n", "\r\naccept: text/plain\r\n", "\r\nUser-Agent: mine/1\r\n",
          "\r\nContent-Type: application/vnd.x+json\r\n", "\r\nX-Tenant: acme\r\n",
          "\r\nX-Empty: \r\n"}) {
      // The line breaks on both sides make this match a whole field line, with the name's letter
      // case as given. "X-Empty:" goes out with a space after the colon.
      EXPECT_NE(r.raw.find(line), std::string::npos) << line;
    }
    for (const std::string& replaced : std::vector<std::string>{
             "\r\nAccept: application/json", "\r\nContent-Type: application/json",
             "\r\nUser-Agent: " + std::string(http::kUserAgent)}) {
      // Finding none of the client's own lines shows that they were replaced and not sent next to
      // the given ones.
      EXPECT_EQ(r.raw.find(replaced), std::string::npos) << replaced;
    }
    // A field the options do not name keeps the client's own value.
    EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  }
}

TEST_F(ActivityServiceTest, CredentialsStayWithTheFirstPortAndOtherFieldsFollowRedirects) {
  // Started first because the other server's redirect needs its port.
  TestServer elsewhere([](const ReceivedRequest&) { return Reply(200, "elsewhere"); });
  const std::string away = "http://localhost:" + std::to_string(elsewhere.Port()) + "/away";
  // The handler needs the port of the very server it is passed to, so it captures this variable by
  // reference. The real value is stored right after construction, before any request is made.
  int port = 0;
  TestServer server([&](const ReceivedRequest& r) {
    // Another loopback name of its own port first, then another port.
    if (r.target == "/start") {
      // Same port under another loopback name, which must count as the same place, so /same still
      // gets the credentials.
      return Reply(307, "", {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/same"}});
    }
    // The second hop changes the port, and this is where the credentials have to be dropped.
    if (r.target == "/same") return Reply(308, "", {{"Location", away}});
    return Reply(404);
  });
  port = server.Port();
  options_.Headers = {"Authorization: Bearer t0k", "Cookie: sid=1", "Proxy-Authorization: Basic x",
                      "X-Tenant: acme"};
  ActivityService service(&options_);
  Collector responses;
  service.RunActivity(activity("c", server.Port(), "/start"), responses.Done());
  const auto got = responses.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], response("c", 200, "elsewhere"));
  const auto here = server.Requests();
  ASSERT_EQ(here.size(), 2u);
  for (const auto& r : here) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.Header("Authorization"), "Bearer t0k");
    EXPECT_EQ(r.Header("Cookie"), "sid=1");
    EXPECT_EQ(r.Header("Proxy-Authorization"), "Basic x");
    EXPECT_EQ(r.Header("X-Tenant"), "acme");
  }
  const auto there = elsewhere.Requests();
  ASSERT_EQ(there.size(), 1u);
  // Header() gives the empty string for a field that is absent, so these three checks mean that no
  // credential arrived. The tenant field is no credential and follows the redirect.
  EXPECT_EQ(there[0].Header("Authorization"), "");
  EXPECT_EQ(there[0].Header("Cookie"), "");
  EXPECT_EQ(there[0].Header("Proxy-Authorization"), "");
  EXPECT_EQ(there[0].Header("X-Tenant"), "acme");
}

}  // namespace
}  // namespace dramlet::service
