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
    cv_.wait_for(lock, 20s, [&] { return responses_.size() >= n; });
    return responses_;
  }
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
    domain::ActivityRequest request;
    domain::ActivityResponse response;
  };
  RecordingLogger() : Logger(log::Level::kDebug) {}

  std::vector<Entry> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 protected:
  void write(log::Level, std::string_view msg, log::Fields fields, log::Caller) const override {
    Entry e{std::string(msg), {}, {}, {}};
    for (const auto& f : fields) {
      e.key = std::string(f.key());
      // The service names its records by their type: "request" and "response".
      const auto* r = std::get_if<log::RecordRef>(&f.value());
      if (r != nullptr && e.key == "request") {
        e.request = *static_cast<const domain::ActivityRequest*>(r->record);
      }
      if (r != nullptr && e.key == "response") {
        e.response = *static_cast<const domain::ActivityResponse*>(r->record);
      }
    }
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Entry> entries_;
};

RecordingLogger& recorder() {
  static const auto logger = [] {
    auto l = std::make_shared<RecordingLogger>();
    log::installLogger(l);
    return l;
  }();
  return *logger;
}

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
  void SetUp() override { recorder().Take(); }

  // Runs one activity and returns the one response it completes with.
  domain::ActivityResponse run(domain::ActivityRequest a) {
    Collector responses;
    service_.RunActivity(std::move(a), responses.Done());
    const auto got = responses.WaitFor(1);
    return got.size() == 1 ? got[0]
                           : response("(" + std::to_string(got.size()) + " responses)", 0, "");
  }

  options::GlobalOptions options_;
  ActivityService service_{&options_};
};

TEST_F(ActivityServiceTest, PathsBecomeEncodedRequestTargets) {
  struct Case {
    std::string path;
    std::string wantTarget;
  };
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
  const Case cases[] = {
      {"absent", std::nullopt, "null"},
      {"empty", json::Object{}, "{}"},
      {"keys in byte order, <>& escaped",
       json::Object{{"b", json::Value(1.0)}, {"a", json::Value(std::string("<>&"))}},
       R"({"a":"\u003c\u003e\u0026","b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([](const ReceivedRequest&) { return Reply(200); });
    run(activity("a1", server.Port(), "/x", "POST", c.body));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.want);
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(c.want.size()));
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  }
}

TEST_F(ActivityServiceTest, OnlyPostIsCarriedOut) {
  TestServer server([](const ReceivedRequest&) { return Reply(200); });
  for (const std::string verb : {"post", "Post", "GET", "", "POST "}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(run(activity("v", server.Port(), "/x", verb)),
              response("v", 400, "un-supported activity request verb \"" + verb + "\""));
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(ActivityServiceTest, AnyStatusIsPassedBackWithTheBodyTrimmed) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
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
  const int refused = testing::ClosedPort();
  const std::string p = std::to_string(refused);
  struct Case {
    const char* name;
    std::int64_t port;
    std::string path;
    std::string want;
  };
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
  options_.Port = server.Port();
  EXPECT_EQ(run(activity("p", 9)), response("p", 200, "ok"));
  ASSERT_EQ(server.Requests().size(), 1u);

  const auto entries = recorder().Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msg, "running activity");
  EXPECT_EQ(entries[0].key, "request");
  EXPECT_EQ(entries[0].request.Port, server.Port());
  EXPECT_EQ(entries[0].request.Id, "p");
  EXPECT_EQ(entries[1].msg, "activity response");
  EXPECT_EQ(entries[1].key, "response");
  EXPECT_EQ(entries[1].response.StatusCode, 200);
  EXPECT_EQ(entries[1].response.Body, "ok");
}

TEST_F(ActivityServiceTest, ActivitiesRunSideBySideAndAnswerInCompletionOrder) {
  TestServer server([](const ReceivedRequest& r) {
    return Reply(200, r.target, {}, r.target == "/slow" ? 300ms : 0ms);
  });
  Collector responses;
  service_.RunActivity(activity("same", server.Port(), "/slow"), responses.Done());
  service_.RunActivity(activity("same", server.Port(), "/fast"), responses.Done());
  const auto got = responses.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], response("same", 200, "/fast"));
  EXPECT_EQ(got[1], response("same", 200, "/slow"));
}

TEST(ActivityServiceLifetime, DestructionAbandonsRunningActivities) {
  recorder();
  TestServer server([](const ReceivedRequest&) { return Never(); });
  options::GlobalOptions options;
  Collector responses;
  {
    ActivityService service(&options);
    service.RunActivity(activity("gone", server.Port()), responses.Done());
    ASSERT_TRUE(server.WaitForRequests(1, 5s));
    ASSERT_EQ(server.Requests().size(), 1u);
  }
  EXPECT_EQ(responses.Count(), 0u);
}

// Keeps what the service reports, from whichever thread it reports on.
class RecordingObserver : public ActivityObserver {
 public:
  std::uint64_t Started(ActivityReport report) override {
    std::lock_guard lock(mu_);
    started_.push_back(std::move(report));
    return started_.size();
  }
  void Finished(std::uint64_t key, const ActivityOutcome& outcome) override {
    std::lock_guard lock(mu_);
    finished_.emplace_back(key, outcome);
    cv_.notify_all();
  }
  // The reports and the outcomes, once `n` activities have finished (or 20 s have passed).
  std::pair<std::vector<ActivityReport>, std::vector<std::pair<std::uint64_t, ActivityOutcome>>>
  WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return finished_.size() >= n; });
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
    if (r.target == "/hop") return Reply(307, "", {{"Location", "/x"}});
    return Reply(200, "  {\"ok\":true}\n");
  });
  RecordingObserver observer;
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
  recorder().Take();

  // A replay: its outcome goes to its caller only, with no message and no record.
  std::promise<std::pair<std::uint64_t, std::int64_t>> replayed;
  service_.Replay(activity("a1", server.Port(), "/x"), 1,
                  [&replayed](std::uint64_t key, const ActivityOutcome& o) {
                    replayed.set_value({key, o.response.StatusCode});
                  });
  auto done = replayed.get_future();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), std::make_pair(std::uint64_t{4}, std::int64_t{200}));
  EXPECT_TRUE(recorder().Take().empty());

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
  ASSERT_EQ(outcomes[0].second.trace->heads.size(), 2u);
  const std::string port = std::to_string(server.Port());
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
  EXPECT_EQ(reports[3].body, "{}");
}

// What the session received goes to the observer as it was, with or without an exchange; the
// activity itself runs as RunActivity runs it.
TEST_F(ActivityServiceTest, AnObserverGetsTheRequestMessageAsReceived) {
  TestServer server([](const ReceivedRequest&) { return Reply(200, "{}"); });
  RecordingObserver observer;
  service_.SetObserver(&observer);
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
  EXPECT_EQ(reports[1].message, cases[1].second);
  EXPECT_EQ(outcomes[1].second.response.StatusCode, 400);
  EXPECT_EQ(recorder().Take().size(), 4u);  // "running activity" and "activity response" each
}

}  // namespace
}  // namespace dramlet::service
