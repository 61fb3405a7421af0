#include "service/activity_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "domain/activity.h"
#include "log/log.h"
#include "test_server.h"
#include "web/messages.h"

namespace dramlet::service {
namespace {

using namespace std::chrono_literals;
using testing::Never;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

// The outbound queue's send side, collecting messages for the test to wait on.
class Collector : public web::MessageSender {
 public:
  void Send(std::string message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
    cv_.notify_all();
  }
  // The first `n` messages, or fewer when they do not come within 20 s.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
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
      if (auto* r = std::get_if<const domain::ActivityRequest*>(&f.value())) e.request = **r;
      if (auto* r = std::get_if<const domain::ActivityResponse*>(&f.value())) e.response = **r;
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

// The response message the service should send.
std::string message(std::string id, std::int64_t status, std::string body) {
  return web::marshalSimulatorResponse({std::move(id), status, std::move(body)}).value();
}

class ActivityServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder().Take(); }

  // Runs one activity and returns the one message it sends.
  std::string run(domain::ActivityRequest a) {
    auto ch = std::make_shared<Collector>();
    service_.RunActivity(std::move(a), web::marshalSimulatorResponse, ch);
    const auto got = ch->WaitFor(1);
    return got.size() == 1 ? got[0] : "(" + std::to_string(got.size()) + " messages)";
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
    EXPECT_EQ(run(activity("a1", server.Port(), c.path)), message("a1", 200, c.wantTarget));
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
              message("v", 400, "un-supported activity request verb \"" + verb + "\""));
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
    EXPECT_EQ(run(activity("s", server.Port())), message("s", c.status, c.want));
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
    EXPECT_EQ(run(activity("f", c.port, c.path)), message("f", 500, c.want));
  }
}

TEST_F(ActivityServiceTest, PortOptionReplacesTheRequestedPortBeforeLogging) {
  TestServer server([](const ReceivedRequest&) { return Reply(200, " ok "); });
  options_.Port = server.Port();
  EXPECT_EQ(run(activity("p", 9)), message("p", 200, "ok"));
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

TEST_F(ActivityServiceTest, FailingMarshallerSendsTheFallbackMessage) {
  TestServer server([](const ReceivedRequest&) { return Reply(200, "fine"); });
  auto ch = std::make_shared<Collector>();
  service_.RunActivity(
      activity("m<1>", server.Port()),
      [](const domain::ActivityResponse&) -> Result<std::string> { return Error("no way"); }, ch);
  const auto got = ch->WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], web::fallbackMessage("m<1>", "no way"));
}

TEST_F(ActivityServiceTest, ActivitiesRunSideBySideAndAnswerInCompletionOrder) {
  TestServer server([](const ReceivedRequest& r) {
    return Reply(200, r.target, {}, r.target == "/slow" ? 300ms : 0ms);
  });
  auto ch = std::make_shared<Collector>();
  service_.RunActivity(activity("same", server.Port(), "/slow"), web::marshalSimulatorResponse, ch);
  service_.RunActivity(activity("same", server.Port(), "/fast"), web::marshalSimulatorResponse, ch);
  const auto got = ch->WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], message("same", 200, "/fast"));
  EXPECT_EQ(got[1], message("same", 200, "/slow"));
}

TEST(ActivityServiceLifetime, DestructionAbandonsRunningActivities) {
  recorder();
  TestServer server([](const ReceivedRequest&) { return Never(); });
  options::GlobalOptions options;
  auto ch = std::make_shared<Collector>();
  {
    ActivityService service(&options);
    service.RunActivity(activity("gone", server.Port()), web::marshalSimulatorResponse, ch);
    for (int i = 0; i < 500 && server.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.Requests().size(), 1u);
  }
  EXPECT_EQ(ch->Count(), 0u);
}

}  // namespace
}  // namespace dramlet::service
