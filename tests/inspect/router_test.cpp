/*
 * Feeds hand-built requests straight to a router and checks which of three results comes back: a
 * finished answer, an order to start the event stream, or an order to start a replay. No socket is
 * involved, and a replay order is inspected but not run. The fixtures declare a store, build the
 * router over it and then add rows, so the router has to read the live store rather than a
 * snapshot. Row numbers start at 1 in order of adding, and the tests address rows by those
 * numbers. Later tests turn finished rows into a recording file and compare a replay's outcome
 * with the original's.
 */
#include "inspect/internal/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "inspect/internal/view.h"
#include "record/record.h"

namespace dramlet::inspect::internal {
namespace {

using namespace std::chrono_literals;

// The expected 403 texts and the accepted Origin spell this value out again, so changing it means
// changing those literals too. The port is part of the match: localhost:1 is refused.
constexpr const char* kAuthority = "localhost:4040";
constexpr const char* kToken = "0123456789abcdef";
// The expected Content-Security-Policy repeats this value literally; the two must stay equal.
constexpr const char* kNonce = "fedcba9876543210";

// Fills only the parsed request and the body text. request.Body stays unset, so a replay that
// posts {"item":"tea"} must have got it from the kept text. The raw message stays empty too,
// unless the caller sets it as DownloadTest does.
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
  // Row 1's body is 14 bytes and fits the 64-byte budget. Row 2's is 100 bytes, more than the
  // whole budget, so its text is dropped while the row itself stays. Adding row 2 must not cost
  // row 1 its body, since the replay cases depend on it.
  RouterTest() {
    const auto now = std::chrono::system_clock::time_point{} + 1'797'500'000s;
    store_.Add(report("a1", R"({"item":"tea"})"), now);
    store_.Add(report("a2", std::string(100, ' ')), now);
  }

  // Sends a request without a body. Tests that need a body or the too-large flag build the Request
  // themselves and call the router directly.
  Routed route(std::string method, std::string target, Fields fields) const {
    return router_.Route(Request{std::move(method), std::move(target), std::move(fields)});
  }

  // Must be declared before router_, which is constructed from it; members are initialised in
  // order of declaration.
  Store store_{Limits{.bodyBudget = 64, .displayCut = 32, .maxActivities = 100}};
  Router router_{store_, kAuthority, kToken, kNonce, record::Header{}};
};

// The fields shared by the answers checked here, in the order they are sent. Comparisons are by
// position, and callers patch index 0 (Content-Type) and index 5 (Content-Length) directly, so
// inserting or reordering an entry breaks them. Fields particular to one answer are appended after
// these.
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
  // Takes the fields by value and returns the extended copy, so host and token stay unchanged for
  // the other cases.
  const auto with = [](Fields fields, std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
    return fields;
  };
  // Built with the same cut of 32 as the store's displayCut; with another number the expected text
  // could differ from the routed one for long bodies.
  const std::string detail1 = DetailJson(*store_.Find(1), 32);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Fields fields;
    unsigned status;   // 0: the event stream; 1: a replay of row 1
    std::string body;  // the answer's whole body
  };
  // The cases also pin the order of checks. A foreign Host gets 403 even on /events, so the Host
  // is checked before the route. Host names compare without regard to case, as do field names, but
  // the token is exact: a final F instead of f is refused. With a valid token, an absent row gives
  // 404 and a row without its body gives 409. HEAD refusals keep their status but have an empty
  // body.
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
    // Only the kind of result is checked here; the since=3 of the query is not looked at.
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<StartEvents>(routed));
      continue;
    }
    if (c.status == 1) {
      const auto* order = std::get_if<StartReplay>(&routed);
      // ASSERT leaves the whole test when it fails, which keeps the null pointer from being
      // dereferenced below but also skips the remaining cases.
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

// An edit replaces what it names and keeps the rest; a body that cannot be posted is refused
// before anything runs.
TEST_F(RouterTest, EditedReplays) {
  // The value that row 1's stored text parses to. Replay bodies are compared as values, so spacing
  // in the text does not matter.
  const json::Body tea = json::Object{{"item", "tea"}};
  // A status of 0 means a replay is expected and path, posted and edited are checked; otherwise
  // only status and refusal are. Cases that leave out edited expect an empty list.
  struct Case {
    const char* name;
    std::uint64_t seq;
    std::string body;  // the request's body: the edit
    // A replay of `seq` with this path and body, or the refusal below.
    std::string path;
    json::Body posted;
    unsigned status = 0;
    std::string refusal;
    std::vector<std::string> edited = {};  // what the replay is tagged as having changed
  };
  // The edit is JSON whose "body" is a string that itself holds JSON, so it is decoded twice:
  // {\"n\": 2} first becomes text, then an object with n as 2.0. Changes are judged on the parsed
  // value: { "item" : "tea" } equals the recorded body despite its spaces and is not tagged. An
  // empty or null body text posts no body, which does count as a change. For row 2, an edited body
  // supplies what the budget dropped, while a path alone still ends in 409.
  const std::vector<Case> cases = {
      {"no edit", 1, "", "/orders", tea, 0, ""},
      {"path only", 1, R"({"path":"/orders/8"})", "/orders/8", tea, 0, "", {"path"}},
      {"body only",
       1,
       R"({"body":"{\"item\": \"milk\", \"n\": 2}"})",
       "/orders",
       json::Object{{"item", "milk"}, {"n", 2.0}},
       0,
       "",
       {"body"}},
      {"both, unicode kept",
       1,
       R"({"path":"/caf\u00e9 au lait","body":"{\"k\":\"\u00e9\"}"})",
       "/caf\u00e9 au lait",
       json::Object{{"k", "\u00e9"}},
       0,
       "",
       {"path", "body"}},
      {"the recorded values sent back: nothing changed", 1,
       R"({"path":"/orders","body":"{ \"item\" : \"tea\" }"})", "/orders", tea, 0, ""},
      {"no body", 1, R"({"body":""})", "/orders", std::nullopt, 0, "", {"body"}},
      {"null body", 1, R"({"body":" null "})", "/orders", std::nullopt, 0, "", {"body"}},
      {"an edited body stands in for one no longer kept",
       2,
       R"({"body":"{}"})",
       "/orders",
       json::Object{},
       0,
       "",
       {"body"}},
      {"a path alone does not", 2, R"({"path":"/x"})", "", std::nullopt, 409,
       "the request body is no longer kept\n"},
      {"edit not JSON", 1, "{path", "", std::nullopt, 400,
       "replay edit: invalid character 'p' looking for beginning of object key string\n"},
      {"edit not an object", 1, R"(["/x"])", "", std::nullopt, 400,
       "replay edit: want {\"path\":\"...\",\"body\":\"...\"}\n"},
      {"unknown key", 1, R"({"verb":"GET"})", "", std::nullopt, 400,
       "replay edit: unknown key \"verb\"\n"},
      {"path not a string", 1, R"({"path":7})", "", std::nullopt, 400,
       "replay edit: \"path\" must be a string\n"},
      {"body not JSON", 1, R"({"body":"{\"a\":"})", "", std::nullopt, 400,
       "edited body: unexpected end of JSON input\n"},
      {"body an array", 1, R"({"body":"[1]"})", "", std::nullopt, 400,
       "edited body: not a JSON object\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request{"POST",
                    "/activities/" + std::to_string(c.seq) + "/replay",
                    {{"Host", kAuthority}, {"X-Inspector-Token", kToken}}};
    // An empty string here means no edit at all, unlike the edit {"body":""}, which removes the
    // body.
    request.body = c.body;
    const Routed routed = router_.Route(request);
    if (c.status != 0) {
      const auto* a = std::get_if<Answer>(&routed);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->status, c.status);
      EXPECT_EQ(a->body, c.refusal);
      continue;
    }
    const auto* order = std::get_if<StartReplay>(&routed);
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->seq, c.seq);
    // The Id comes from the recorded row, even when both path and body are edited.
    EXPECT_EQ(order->activity.Id, c.seq == 1 ? "a1" : "a2");
    EXPECT_EQ(order->activity.Path, c.path);
    EXPECT_EQ(order->activity.Body, c.posted);
    EXPECT_EQ(order->edited, c.edited);
  }
}

// A body over the budget is refused whatever the route, but only once the Host is this one.
TEST_F(RouterTest, BodiesOverTheBudgetAreRefused) {
  // The limit on a request body is the store's bodyBudget, 64 in this fixture.
  EXPECT_EQ(router_.BodyLimit(), 64u);
  Request request{
      "POST", "/activities/1/replay", {{"Host", kAuthority}, {"X-Inspector-Token", kToken}}};
  // The flag alone brings the refusal: the request has no body text, and its Host, token and row
  // would otherwise start a replay.
  request.bodyTooLarge = true;
  const Routed routed = router_.Route(request);
  const auto* a = std::get_if<Answer>(&routed);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, 413u);
  EXPECT_EQ(a->body, "request body over 64 bytes\n");
  // Replaces all the fields, token included, while the flag stays set. Getting 403 rather than 413
  // shows that the Host is checked before the size.
  request.fields = {{"Host", "evil.example"}};
  EXPECT_EQ(std::get<Answer>(router_.Route(request)).status, 403u);
}

TEST_F(RouterTest, AnswersCarryTheirFieldsInOrder) {
  const Fields host = {{"Host", kAuthority}};
  // Sends the Host but no token. std::get throws if the route yields anything but an Answer, which
  // fails the test.
  const auto answer = [&](std::string method, std::string target) {
    return std::get<Answer>(route(std::move(method), std::move(target), host));
  };

  // "method not allowed" plus its newline is 19 bytes; "not found" plus its newline, used below,
  // is 10.
  Fields allow = plainFields(19);
  allow.emplace_back("Allow", "POST");
  // No token is sent, yet the answer is 405 and not 403: the method is checked before the token.
  EXPECT_EQ(answer("GET", "/activities/1/replay").fields, allow);
  EXPECT_EQ(answer("GET", "/nowhere").fields, plainFields(10));

  // The page: this run's token and nonce put in, under a policy that runs only its script.
  const Answer page = answer("GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find(std::string("<meta name=\"inspector-token\" content=\"") + kToken),
            std::string::npos);
  EXPECT_NE(page.body.find(std::string("<script nonce=\"") + kNonce + "\">"), std::string::npos);
  // The search covers the whole page, so "{{" may not occur in its script or styles either.
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  // The length is taken from the body received, so this checks that the two agree without fixing
  // the page's size.
  Fields pageFields = plainFields(page.body.size());
  pageFields[0].second = "text/html; charset=utf-8";
  // The nonce here must equal the one on the script tag, or a browser would refuse to run the
  // page's script.
  pageFields.emplace_back("Content-Security-Policy",
                          "default-src 'none'; script-src 'nonce-fedcba9876543210'; "
                          "style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
                          "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page.fields, pageFields);
  // HEAD: the same fields, the length of the body not sent.
  const Answer head = answer("HEAD", "/");
  // Content-Length is still the size of the GET body, although HEAD returns an empty one.
  EXPECT_EQ(head.fields, pageFields);
  EXPECT_EQ(head.body, "");

  // The length starts as 0 and is filled in at index 5 once the detail's size is known.
  Fields json = plainFields(0);
  json[0].second = "application/json";
  const Answer detail = answer("GET", "/activities/1");
  json[5].second = std::to_string(detail.body.size());
  EXPECT_EQ(detail.fields, json);
}

TEST_F(RouterTest, AReplayIsAnsweredWithItsOwnDetail) {
  // Row 1 is not itself a replay, so there is no original to compare with and the expected detail
  // is built with a null one.
  const Answer done = router_.Replayed(1);
  EXPECT_EQ(done.status, 200u);
  EXPECT_EQ(done.body, DetailJson(*store_.Find(1), 32, nullptr));
  // The row left before its answer could be shown, or none was made.
  for (std::uint64_t seq : {0u, 9u}) {
    // Rows are numbered from 1, so 0 matches none, and 9 was not added. Both give 410 here,
    // whereas asking for an absent row through Route gives 404.
    const Answer gone = router_.Replayed(seq);
    EXPECT_EQ(gone.status, 410u);
    EXPECT_EQ(gone.body, "the replay is no longer kept\n");
  }
}

}  // namespace
}  // namespace dramlet::inspect::internal

namespace dramlet::inspect::internal {
namespace {

// Setting failed changes neither status nor body. Callers pass 500 and the error text themselves,
// and a download writes these out as the answer.
service::ActivityOutcome outcome(std::string id, std::int64_t status, std::string body,
                                 std::chrono::milliseconds took, bool failed = false) {
  service::ActivityOutcome o;
  o.response = {std::move(id), status, std::move(body)};
  o.failed = failed;
  o.duration = took;
  return o;
}

// The session's rows of every kind, and what a download makes of them.
class DownloadTest : public ::testing::Test {
 protected:
  // Adds five rows: 1 answered, 2 failed, 3 a replay of 1, 4 still running, 5 answered but with
  // its body over the budget. A download keeps 1 and 2 and leaves out the other three.
  DownloadTest() {
    const auto at = [](int ms) {
      return std::chrono::system_clock::time_point{} + 1'797'500'000s +
             std::chrono::milliseconds(ms);
    };
    const auto steady = std::chrono::steady_clock::time_point{};
    // Adds a row with its raw message and returns its number, which Finish and replayOf need
    // later.
    auto asked = [&](std::string id, std::string message, std::string body, int ms) {
      service::ActivityReport r = report(std::move(id), std::move(body));
      r.message = std::move(message);
      return store_.Add(std::move(r), at(ms));
    };
    // 1: answered late, so it comes after 2 in the file.
    const auto a1 = asked("a1", kMessage1, R"({"item":"tea"})", 0);
    const auto f2 = asked("f2", R"({"id":"f2","verb":"POST"})", "null", 10);
    // Row 2 is finished before row 1, and the times agree: 10 + 5 = 15 ms against 0 + 250 = 250
    // ms. Keep both in step, since the file is expected to list row 2 first.
    store_.Finish(f2, outcome("f2", 500, "dial tcp: connection refused", 5ms, true), steady);
    store_.Finish(a1, outcome("a1", 200, "{\"echo\":\"\u00e9<\"}", 250ms), steady);
    service::ActivityReport replay = report("a1", R"({"item":"tea"})");
    // This marks the row as a replay and so keeps it out of the download, although it is finished
    // and its body is kept.
    replay.replayOf = a1;
    store_.Finish(store_.Add(std::move(replay), at(300)), outcome("a1", 200, "{}", 1ms), steady);
    // The number is not used because this row is left unfinished on purpose.
    asked("running", R"({"id":"running"})", "null", 400);
    // 2000 bytes exceed the whole budget of 1000, so this body is dropped although the row goes on
    // to finish.
    const auto big = asked("big", R"({"id":"big"})", std::string(2000, ' '), 500);
    store_.Finish(big, outcome("big", 200, "{}", 1ms), steady);
  }

  // Sends the Host and a valid token, then the extra fields. Extras can only add, so the case
  // without a token has to call the router itself.
  Answer download(std::string target, Fields extra = {}) const {
    Fields fields = {{"Host", kAuthority}, {"X-Inspector-Token", kToken}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    Routed routed = router_.Route(Request{"GET", std::move(target), std::move(fields)});
    return std::get<Answer>(std::move(routed));
  }

  // The uneven spaces and the unknown key "x" are deliberate: parsing and rewriting the message
  // would change them, and the recording must return it byte for byte.
  static constexpr const char* kMessage1 =
      R"({ "id":"a1", "verb":"POST", "port":8080, "path":"/orders", "body":{"item":"tea"}, "x":1 })";
  // A displayCut of 4 is shorter than the bodies, so a download that applied the display cut would
  // fail the comparisons.
  Store store_{Limits{.bodyBudget = 1000, .displayCut = 4, .maxActivities = 100}};
  // The header's start time names the file: 2026-12-18T04:15:18.123Z becomes 20261218-041518,
  // without the milliseconds. It is unrelated to the times of the rows.
  Router router_{store_, kAuthority, kToken, kNonce,
                 record::Header{1, "9.9.9", "sim.test:8443", "2026-12-18T04:15:18.123Z"}};
};

TEST_F(DownloadTest, TheRowsAsARecordingFile) {
  const Answer a = download("/recording");
  ASSERT_EQ(a.status, 200u) << a.body;
  // The last field counts the rows left out, here 3, 4 and 5.
  Fields want = {
      {"Content-Type", "application/x-ndjson; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Length", std::to_string(a.body.size())},
      {"Content-Disposition", R"(attachment; filename="dramlet-session-20261218-041518.jsonl")"},
      {"X-Inspector-Left-Out", "3"}};
  EXPECT_EQ(a.fields, want);

  // The file is read back with the recording parser, so the test also shows that what is written
  // can be loaded with no line skipped.
  Result<record::Recording> read = record::ParseRecording(a.body);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_TRUE(read->skipped.empty());
  EXPECT_EQ(read->header.clientVersion, "9.9.9");
  EXPECT_EQ(read->header.simulator, "sim.test:8443");
  EXPECT_EQ(read->header.startedAt, "2026-12-18T04:15:18.123Z");
  // In the order the answers went back; the request exactly as received, the answer as sent.
  ASSERT_EQ(read->entries.size(), 2u);
  const record::Entry& failed = read->entries[0];
  // The fixture's base time is 09:33:20 and row 2 was added 10 ms after it. The duration is the
  // one given in the outcome.
  EXPECT_EQ(failed.receivedAt, "2026-12-17T09:33:20.010Z");
  EXPECT_EQ(failed.durationMs, 5);
  EXPECT_EQ(failed.request, R"({"id":"f2","verb":"POST"})");
  EXPECT_EQ(failed.answer, R"({"id":"f2","statusCode":500,"body":"dial tcp: connection refused"})");
  const record::Entry& answered = read->entries[1];
  EXPECT_EQ(answered.receivedAt, "2026-12-17T09:33:20.000Z");
  EXPECT_EQ(answered.durationMs, 250);
  EXPECT_EQ(answered.request, kMessage1);
  EXPECT_EQ(answered.answer,
            "{\"id\":\"a1\",\"statusCode\":200,\"body\":\"{\\\"echo\\\":\\\"\u00e9\\u003c\\\"}\"}");
}

TEST_F(DownloadTest, ChosenRowsAndRefusals) {
  struct Case {
    const char* name;
    std::string target;
    Fields extra;
    unsigned status;
    std::size_t entries = 0;
    std::string body;  // of a refusal
  };
  // Rows that cannot be written do not make the request fail: 3, 4, 5 or an unknown 9 give 200 and
  // a valid file with no entries. Asking for 2,1,1 gives two entries, so a repeated number counts
  // once. A malformed list or an unknown query is refused rather than taken to mean all rows.
  const std::vector<Case> cases = {
      {"chosen, in any order, twice", "/recording?rows=2,1,1", {}, 200, 2, ""},
      {"a replay, a running row, a body gone", "/recording?rows=3,4,5", {}, 200, 0, ""},
      {"rows no longer kept", "/recording?rows=9", {}, 200, 0, ""},
      {"not a list", "/recording?rows=1,,2", {}, 400, 0, "want ?rows=SEQ,SEQ,...\n"},
      {"another query", "/recording?all", {}, 400, 0, "want ?rows=SEQ,SEQ,...\n"},
      {"from a foreign Origin",
       "/recording",
       {{"Origin", "http://evil.example"}},
       403,
       0,
       "forbidden: foreign origin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = download(c.target, c.extra);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a.body, c.body);
      continue;
    }
    Result<record::Recording> read = record::ParseRecording(a.body);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read->entries.size(), c.entries);
  }
  // The file holds the bodies: the token is asked for, and only GET serves it.
  Routed routed = router_.Route(Request{"GET", "/recording", {{"Host", kAuthority}}});
  EXPECT_EQ(std::get<Answer>(routed).body, "forbidden: missing or wrong token\n");
  routed = router_.Route(
      Request{"POST", "/recording", {{"Host", kAuthority}, {"X-Inspector-Token", kToken}}});
  EXPECT_EQ(std::get<Answer>(routed).status, 405u);
}

// A finished replay's detail holds the verdict of --replay's comparison against the answer of
// the row it repeats, and an edited replay's row says what it changed.
TEST(ReplayComparisonTest, TheDetailTellsSameOrDifferentAndWhere) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::system_clock::time_point{};
  const auto steady = std::chrono::steady_clock::time_point{};
  struct Case {
    const char* name;
    std::optional<service::ActivityOutcome> original;  // none: still running
    service::ActivityOutcome replayed;
    std::string comparison;
  };
  // JSON bodies compare by value, so key order and 2 against 2.0 do not count. A difference names
  // its place: /b/1 is the second element of b. The status is compared first: 404 "gone" against
  // 200 "here" reports only the status. A failed original still serves as the reference through
  // its text, but a failed replay gets the verdict "failed" without any comparison.
  const Case cases[] = {
      {"JSON by value", outcome("a", 200, R"({"a":1,"b":[1,2]})", 1ms),
       outcome("a", 200, R"({ "b":[1,2.0], "a":1 })", 1ms),
       R"({"difference":null,"verdict":"same"})"},
      {"a value", outcome("a", 200, R"({"a":1,"b":[1,2]})", 1ms),
       outcome("a", 200, R"({"a":1,"b":[1,3]})", 1ms),
       R"({"difference":{"now":"3","path":"/b/1","recorded":"2"},"verdict":"different"})"},
      {"the status first", outcome("a", 404, "gone", 1ms), outcome("a", 200, "here", 1ms),
       R"({"difference":{"now":"200","path":"status","recorded":"404"},"verdict":"different"})"},
      {"a failed original against its text", outcome("a", 500, "dial tcp: refused", 1ms, true),
       outcome("a", 500, "dial tcp: refused", 1ms), R"({"difference":null,"verdict":"same"})"},
      {"a replay that failed", outcome("a", 200, "ok", 1ms),
       outcome("a", 500, "dial tcp: refused", 1ms, true),
       R"({"difference":null,"verdict":"failed"})"},
      {"an original still running", std::nullopt, outcome("a", 200, "ok", 1ms),
       R"({"difference":null,"verdict":"unknown"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps the rows of one comparison out of the next.
    Store store{Limits{}};
    const std::uint64_t first = store.Add(report("a", "{}"), now);
    // Without an outcome the original stays running, which must give "unknown" once the replay
    // finishes.
    if (c.original) store.Finish(first, *c.original, steady);
    service::ActivityReport again = report("a", "{}");
    again.replayOf = first;
    const std::uint64_t replay = store.Add(std::move(again), now);
    // Looks both rows up again on each call, so the same lambda shows the detail before and after
    // the replay finishes. The original row is passed in because the comparison needs its answer.
    const auto comparison = [&] {
      Result<json::Value> detail =
          json::ReadValue(DetailJson(*store.Find(replay), 1000, store.Find(first)));
      std::string out;
      (void)json::AppendValue(out, std::get<json::Object>(detail->get()).at("comparison"),
                              json::Mode::kPlain);
      return out;
    };
    // Holds even where the original has already finished: the comparison waits for the replay's
    // own outcome.
    EXPECT_EQ(comparison(), "null") << "no verdict while it runs";
    store.Finish(replay, c.replayed, steady);
    EXPECT_EQ(comparison(), c.comparison);
  }

  Store store{Limits{}};
  const std::uint64_t first = store.Add(report("a", "{}"), now);
  service::ActivityReport again = report("a", "{}");
  again.replayOf = first;
  const std::uint64_t replay = store.Add(std::move(again), now);
  // The tags are set by row number, so this comes after Add. Neither row is finished here; the
  // edited list does not depend on an outcome.
  store.MarkEdited(replay, {"path", "body"});
  const std::string row = DetailJson(*store.Find(replay), 1000, store.Find(first));
  // The closing brace in the pattern also requires "edited" to be the last key of its object.
  EXPECT_NE(row.find(R"("replayOf":1,"edited":["path","body"]})"), std::string::npos) << row;
  // A row that repeats nothing needs no original: replayOf and comparison are null, and edited is
  // an empty list rather than null.
  const std::string plainRow = DetailJson(*store.Find(first), 1000);
  EXPECT_NE(plainRow.find(R"("replayOf":null,"edited":[]})"), std::string::npos) << plainRow;
  EXPECT_NE(plainRow.find(R"("comparison":null})"), std::string::npos) << plainRow;
}

}  // namespace
}  // namespace dramlet::inspect::internal
