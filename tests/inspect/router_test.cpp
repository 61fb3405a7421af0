#include "inspect/internal/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "inspect/internal/view.h"

namespace dramlet::inspect::internal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAuthority = "localhost:4040";
constexpr const char* kToken = "0123456789abcdef";
constexpr const char* kNonce = "fedcba9876543210";

service::ActivityReport report(std::string id, std::string body) {
  service::ActivityReport r;
  r.request.Id = std::move(id);
  r.request.Verb = "POST";
  r.request.Port = 8080;
  r.request.Path = "/orders";
  r.body = std::move(body);
  return r;
}

// A store with a replayable row (1) and a row whose body the budget took (2).
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    const auto now = std::chrono::system_clock::time_point{} + 1'797'500'000s;
    store_.Add(report("a1", R"({"item":"tea"})"), now);
    store_.Add(report("a2", std::string(100, ' ')), now);
  }

  Routed route(std::string method, std::string target, Fields fields) const {
    return router_.Route(Request{std::move(method), std::move(target), std::move(fields)});
  }

  Store store_{Limits{.bodyBudget = 64, .displayCut = 32, .maxActivities = 100}};
  Router router_{store_, kAuthority, kToken, kNonce};
};

Fields plainFields(std::size_t bytes) {
  return {{"Content-Type", "text/plain; charset=utf-8"},
          {"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Referrer-Policy", "no-referrer"},
          {"Content-Length", std::to_string(bytes)}};
}

TEST_F(RouterTest, RoutesAndRefusals) {
  const Fields host = {{"Host", kAuthority}};
  const Fields token = {{"Host", kAuthority}, {"X-Inspector-Token", kToken}};
  const auto with = [](Fields fields, std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
    return fields;
  };
  const std::string detail1 = DetailJson(*store_.Find(1), 32);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Fields fields;
    unsigned status;   // 0: the event stream; 1: a replay of row 1
    std::string body;  // the answer's whole body
  };
  const std::vector<Case> cases = {
      {"no Host", "GET", "/", {}, 403, "forbidden: the Host must be localhost:4040\n"},
      {"foreign Host",
       "GET",
       "/",
       {{"Host", "evil.example:4040"}},
       403,
       "forbidden: the Host must be localhost:4040\n"},
      {"other port",
       "GET",
       "/",
       {{"Host", "localhost:1"}},
       403,
       "forbidden: the Host must be localhost:4040\n"},
      {"events, foreign Host",
       "GET",
       "/events",
       {{"Host", "evil.example"}},
       403,
       "forbidden: the Host must be localhost:4040\n"},
      {"Host in another case", "GET", "/events", {{"host", "LocalHost:4040"}}, 0, ""},
      {"events", "GET", "/events?since=3", host, 0, ""},
      {"events by POST", "POST", "/events", host, 404, "not found\n"},
      {"events by HEAD", "HEAD", "/events", host, 404, ""},
      {"page by POST", "POST", "/", host, 405, "method not allowed\n"},
      {"unknown path", "GET", "/admin", host, 404, "not found\n"},
      {"no seq", "GET", "/activities/", host, 404, "not found\n"},
      {"seq not a number", "GET", "/activities/x", host, 404, "not found\n"},
      {"negative seq", "GET", "/activities/-1", host, 404, "not found\n"},
      {"trailing slash", "GET", "/activities/1/", host, 404, "not found\n"},
      {"detail", "GET", "/activities/1?x=1", host, 200, detail1},
      {"detail by HEAD", "HEAD", "/activities/1", host, 405, ""},
      {"detail by POST", "POST", "/activities/1", host, 405, "method not allowed\n"},
      {"unknown activity", "GET", "/activities/9", host, 404, "activity 9 is no longer kept\n"},
      {"replay by GET", "GET", "/activities/1/replay", token, 405, "method not allowed\n"},
      {"replay without a token", "POST", "/activities/1/replay", host, 403,
       "forbidden: missing or wrong token\n"},
      {"replay with a wrong token", "POST", "/activities/1/replay",
       with(host, "X-Inspector-Token", "0123456789abcdeF"), 403,
       "forbidden: missing or wrong token\n"},
      {"replay with a short token", "POST", "/activities/1/replay",
       with(host, "X-Inspector-Token", "0123"), 403, "forbidden: missing or wrong token\n"},
      {"replay from a foreign Origin", "POST", "/activities/1/replay",
       with(token, "Origin", "http://evil.example"), 403, "forbidden: foreign origin\n"},
      {"replay from the page's Origin", "POST", "/activities/1/replay",
       with(token, "Origin", "http://localhost:4040"), 1, ""},
      {"replay, token field in lower case", "POST", "/activities/1/replay",
       with(host, "x-inspector-token", kToken), 1, ""},
      {"replay of an unknown activity", "POST", "/activities/9/replay", token, 404,
       "activity 9 is no longer kept\n"},
      {"replay without its body", "POST", "/activities/2/replay", token, 409,
       "the request body is no longer kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Routed routed = route(c.method, c.target, c.fields);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<StartEvents>(routed));
      continue;
    }
    if (c.status == 1) {
      const auto* order = std::get_if<StartReplay>(&routed);
      ASSERT_NE(order, nullptr);
      EXPECT_EQ(order->seq, 1u);
      EXPECT_EQ(order->activity.Id, "a1");
      EXPECT_EQ(order->activity.Path, "/orders");
      EXPECT_EQ(order->activity.Body, json::Body(json::Object{{"item", "tea"}}));
      continue;
    }
    const auto* a = std::get_if<Answer>(&routed);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
  }
}

TEST_F(RouterTest, AnswersCarryTheirFieldsInOrder) {
  const Fields host = {{"Host", kAuthority}};
  const auto answer = [&](std::string method, std::string target) {
    return std::get<Answer>(route(std::move(method), std::move(target), host));
  };

  Fields allow = plainFields(19);
  allow.emplace_back("Allow", "POST");
  EXPECT_EQ(answer("GET", "/activities/1/replay").fields, allow);
  EXPECT_EQ(answer("GET", "/nowhere").fields, plainFields(10));

  // The page: this run's token and nonce put in, under a policy that runs only its script.
  const Answer page = answer("GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find(std::string("<meta name=\"inspector-token\" content=\"") + kToken),
            std::string::npos);
  EXPECT_NE(page.body.find(std::string("<script nonce=\"") + kNonce + "\">"), std::string::npos);
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  Fields pageFields = plainFields(page.body.size());
  pageFields[0].second = "text/html; charset=utf-8";
  pageFields.emplace_back("Content-Security-Policy",
                          "default-src 'none'; script-src 'nonce-fedcba9876543210'; "
                          "style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
                          "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page.fields, pageFields);
  // HEAD: the same fields, the length of the body not sent.
  const Answer head = answer("HEAD", "/");
  EXPECT_EQ(head.fields, pageFields);
  EXPECT_EQ(head.body, "");

  Fields json = plainFields(0);
  json[0].second = "application/json";
  const Answer detail = answer("GET", "/activities/1");
  json[5].second = std::to_string(detail.body.size());
  EXPECT_EQ(detail.fields, json);
}

TEST_F(RouterTest, AReplayIsAnsweredWithItsOwnDetail) {
  const Answer done = router_.Replayed(1);
  EXPECT_EQ(done.status, 200u);
  EXPECT_EQ(done.body, DetailJson(*store_.Find(1), 32));
  // The row left before its answer could be shown, or none was made.
  for (std::uint64_t seq : {0u, 9u}) {
    const Answer gone = router_.Replayed(seq);
    EXPECT_EQ(gone.status, 410u);
    EXPECT_EQ(gone.body, "the replay is no longer kept\n");
  }
}

}  // namespace
}  // namespace dramlet::inspect::internal
