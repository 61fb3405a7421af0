/*
 * Tests the store behind the inspector page and the JSON texts made from its rows. Most tests take
 * one path: report() builds an activity, Store::Add keeps it and returns its sequence number,
 * Store::Finish attaches an outcome from answered() or failed(), and the result is read back
 * through Find, TakeChanged or FiguresAt and often written as JSON. Every test makes its own Store
 * with the limits it needs, so sequence numbers start again at 1. Times are passed in as fixed
 * values, which keeps time texts and rates exact.
 */
#include "inspect/internal/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "inspect/internal/view.h"
#include "record/record.h"

namespace dramlet::inspect::internal {
namespace {

using namespace std::chrono_literals;

// The trace starts empty but not null, so a test can push request heads and redirects onto it
// before Add. replayOf names the sequence number of the activity being repeated; it stays empty
// for an ordinary activity, and the figures count only ordinary ones.
service::ActivityReport report(std::string id, std::string body,
                               std::optional<std::uint64_t> replayOf = std::nullopt) {
  service::ActivityReport r;
  r.request.Id = std::move(id);
  r.request.Verb = "POST";
  r.request.Port = 8080;
  r.request.Path = "/x";
  r.body = std::move(body);
  r.replayOf = replayOf;
  r.trace = std::make_shared<http::ExchangeTrace>();
  return r;
}

// The failed flag is left unset, so even a 404 built here ends in the state "answered": what
// counts is that a reply came, not its status.
service::ActivityOutcome answered(std::int64_t status, std::string body,
                                  std::chrono::nanoseconds took = 1ms) {
  service::ActivityOutcome o;
  o.response = {"", status, std::move(body)};
  o.duration = took;
  o.trace = std::make_shared<http::ExchangeTrace>();
  return o;
}

// The failure text travels in the response body with status 500, and the flag is what tells it
// from a real 500 answer. DetailJson then writes the text under "failure" and null under
// "response". No duration is set, which reads as 0 ms in rows and percentiles.
service::ActivityOutcome failed(std::string text) {
  service::ActivityOutcome o;
  o.response = {"", 500, std::move(text)};
  o.failed = true;
  o.trace = std::make_shared<http::ExchangeTrace>();
  return o;
}

// This many seconds after the epoch is 2026-12-17T09:33:20Z, the time the exact JSON texts further
// down expect.
const auto kWall = std::chrono::system_clock::time_point{} + 1'797'500'000s;
// Finish and FiguresAt take this in place of the real clock, so what falls inside the ten-second
// window does not depend on how fast the tests run.
const auto kNow = std::chrono::steady_clock::time_point{} + 1000s;

TEST(InspectorStore, CutsBodiesAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t cut;
    std::string want;
  };
  // A cut that lands on a continuation byte moves back to the start of that character. For the
  // four-byte case, a cut at 4 steps back to 3, 2 and 1, where the lead byte stands, and leaves
  // "a". Three steps are enough for any valid character, so in the run of bare continuation bytes
  // the cut stops at 1 and one byte remains.
  const Case cases[] = {
      {"abcdef", 4, "abcd"},
      {"abc", 4, "abc"},
      {"ab\xc3\xa9z", 3, "ab"},             // é split after its first byte
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9"},     // whole
      {"a\xe2\x82\xac", 3, "a"},            // € split after two of its three bytes
      {"a\xf0\x9f\x98\x80", 4, "a"},        // a four-byte sequence
      {"\x80\x80\x80\x80\x80", 4, "\x80"},  // not UTF-8: backs off at most three bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CutUtf8(c.text, c.cut), c.want);
  }
}

TEST(InspectorStore, TheBudgetTakesTheOldestBodiesFirst) {
  Store store(Limits{.bodyBudget = 100, .displayCut = 30, .maxActivities = 100});
  const std::uint64_t a = store.Add(report("a", std::string(40, 'a')), kWall);
  store.Finish(a, answered(200, std::string(50, 'r')), kNow);
  EXPECT_EQ(store.BodyBytes(), 90u);  // both whole
  // This takes the total from 90 to 130, over the budget of 100, so row a gives up both its bodies
  // and 40 bytes remain. The next row brings the total to 50.
  const std::uint64_t b = store.Add(report("b", std::string(40, 'b')), kWall);
  const std::uint64_t c = store.Add(report("c", std::string(10, 'c')), kWall);

  EXPECT_LE(store.BodyBytes(), 100u);
  const Row* ra = store.Find(a);
  EXPECT_TRUE(ra->requestBody.dropped);
  EXPECT_TRUE(ra->responseBody.dropped);
  // The original size outlives the text, so the page can still say how large a dropped body was.
  EXPECT_EQ(ra->responseBody.bytes, 50u);
  EXPECT_EQ(store.Find(b)->requestBody.text, std::string(40, 'b'));
  EXPECT_EQ(store.Find(c)->requestBody.text, std::string(10, 'c'));

  // The detail tells a dropped body from a cut one.
  const std::string detail = DetailJson(*ra, store.DisplayCut());
  EXPECT_NE(detail.find(R"("body":"","bodyBytes":40,"bodyShownBytes":0,"bodyCut":false,)"
                        R"("bodyDropped":true)"),
            std::string::npos)
      << detail;

  // A body alone over the budget is not kept, nor its answer to come, and the others stay.
  const std::uint64_t big = store.Add(report("big", std::string(150, 'x')), kWall);
  EXPECT_TRUE(store.Find(big)->requestBody.dropped);
  // The five bytes of this answer would fit in the budget, yet they are dropped because the row's
  // request was. A row's bodies are kept or lost together.
  store.Finish(big, answered(200, "small"), kNow);
  EXPECT_TRUE(store.Find(big)->responseBody.dropped);
  EXPECT_EQ(store.Find(c)->requestBody.text, std::string(10, 'c'));
  // 40 bytes from b and 10 from c: the oversized row added nothing and pushed nothing out.
  EXPECT_EQ(store.BodyBytes(), 50u);
}

// The request message counts in the budget and goes with the row's bodies.
TEST(InspectorStore, TheRequestMessageIsKeptWithTheBodies) {
  // The row holds 20 bytes of body and 30 of message, 50 in all. The 60 bytes of the next row
  // would make 110, so the message leaves with the body and only the new row's 60 are counted.
  Store store(Limits{.bodyBudget = 100, .displayCut = 30, .maxActivities = 100});
  service::ActivityReport r = report("a", std::string(20, 'a'));
  r.message = std::string(30, 'm');
  const std::uint64_t a = store.Add(std::move(r), kWall);
  EXPECT_EQ(store.Find(a)->message.text, std::string(30, 'm'));
  EXPECT_EQ(store.BodyBytes(), 50u);
  store.Add(report("b", std::string(60, 'b')), kWall);
  EXPECT_TRUE(store.Find(a)->message.dropped);
  EXPECT_EQ(store.Find(a)->message.text, "");
  EXPECT_EQ(store.Find(a)->message.bytes, 30u);
  EXPECT_EQ(store.BodyBytes(), 60u);
}

// Kept whole, for a download; shown up to the cut.
TEST(InspectorStore, AnswersAreShownUpToTheDisplayCut) {
  // The cut is applied when the detail is written, not when the answer is stored: all 16 bytes
  // stay in the row and the detail shows the first 8, with bodyCut set and bodyDropped not.
  Store store(Limits{.bodyBudget = 1000, .displayCut = 8, .maxActivities = 100});
  const std::uint64_t a = store.Add(report("a", "{}"), kWall);
  store.Finish(a, answered(200, "0123456789abcdef"), kNow);
  EXPECT_EQ(store.Find(a)->responseBody.text, "0123456789abcdef");
  const std::string detail = DetailJson(*store.Find(a), store.DisplayCut());
  EXPECT_NE(detail.find(R"("response":{"status":200,"body":"01234567","bodyBytes":16,)"
                        R"("bodyShownBytes":8,"bodyCut":true,"bodyDropped":false})"),
            std::string::npos)
      << detail;
}

TEST(InspectorStore, OldRowsLeaveBeyondTheLimit) {
  // With room for three rows, adding five pushes out 1 and 2. Sequence numbers are not reused or
  // shifted, so row 3 is still found under 3, while 6 has not been given out. The three remaining
  // "{}" bodies make 6 bytes.
  Store store(Limits{.bodyBudget = 1000, .displayCut = 8, .maxActivities = 3});
  for (int i = 0; i < 5; ++i) store.Add(report("r", "{}"), kWall);
  EXPECT_EQ(store.Find(1), nullptr);
  EXPECT_EQ(store.Find(2), nullptr);
  ASSERT_NE(store.Find(3), nullptr);
  EXPECT_EQ(store.Find(3)->seq, 3u);
  EXPECT_EQ(store.Find(5)->seq, 5u);
  EXPECT_EQ(store.Find(6), nullptr);
  EXPECT_EQ(store.BodyBytes(), 6u);
  // A row that left while running still counts once it ends.
  store.Finish(1, answered(200, "late"), kNow);
  // Row 1 is gone, but its end still moves one activity from running to answered: five were added,
  // one ended, four are in flight. The figures therefore cannot be worked out from the rows still
  // held.
  EXPECT_EQ(store.FiguresAt(kNow).answered, 1);
  EXPECT_EQ(store.FiguresAt(kNow).inFlight, 4);
}

TEST(InspectorStore, FiguresCountTheSimulatorsActivitiesNotTheReplays) {
  Store store(Limits{});
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 4; ++i) seqs.push_back(store.Add(report("r", "{}"), kWall));
  store.Finish(seqs[0], answered(200, "", 10ms), kNow - 20s);  // outside the last 10 s
  store.Finish(seqs[1], answered(404, "", 20ms), kNow - 1s);
  store.Finish(seqs[2], failed("Post ...: connection refused"), kNow);
  // The replay's 5000 ms would become the p99 and raise the answered count to 3 if replays were
  // counted.
  const std::uint64_t replay = store.Add(report("r", "{}", seqs[1]), kWall);
  store.Finish(replay, answered(200, "", 5000ms), kNow);

  // The fourth activity has not ended and is the one in flight. The 404 counts as answered. Two
  // exchanges, the 404 and the failure, ended within the last ten seconds, which gives 2 / 10 =
  // 0.2 per second.
  const Figures f = store.FiguresAt(kNow);
  EXPECT_EQ(f.inFlight, 1);
  EXPECT_EQ(f.answered, 2);
  EXPECT_EQ(f.failed, 1);
  EXPECT_DOUBLE_EQ(f.perSecond, 0.2);
  ASSERT_TRUE(f.p50Ms && f.p99Ms);
  // The three exchanges' times: 10 ms, 20 ms and the failure's 0 ms.
  EXPECT_DOUBLE_EQ(*f.p50Ms, 10.0);
  EXPECT_DOUBLE_EQ(*f.p99Ms, 20.0);
  EXPECT_EQ(FiguresJson(f),
            R"({"inFlight":1,"answered":2,"failed":1,"perSecond":0.2,"p50Ms":10,"p99Ms":20})");
  // Without any finished exchange there is no percentile, so the JSON says null and not 0, which
  // would read as a real time.
  EXPECT_EQ(FiguresJson(Store(Limits{}).FiguresAt(kNow)),
            R"({"inFlight":0,"answered":0,"failed":0,"perSecond":0,"p50Ms":null,"p99Ms":null})");

  const Row* r = store.Find(replay);
  ASSERT_NE(r, nullptr);
  const std::string row = RowsJson(std::vector{r});
  EXPECT_NE(row.find(R"("state":"answered","replayOf":2,"edited":[]})"), std::string::npos) << row;
}

TEST(InspectorStore, ChangedRowsAreSentOnceWithTheirLatestState) {
  Store store(Limits{});
  const std::uint64_t before = store.Add(report("quiet", "{}"), kWall);
  // "quiet" was added before tracking began, so only its later end makes it a changed row.
  store.Track(true);
  const std::uint64_t a = store.Add(report("a", "{}"), kWall);
  store.Finish(a, answered(201, "ok"), kNow);
  store.Finish(before, failed("refused"), kNow);
  const std::string rows = RowsJson(store.TakeChanged());
  // Equal first and last positions mean the id does not appear twice. The failed state looked for
  // below can only come from this row, so it shows that the row is there.
  EXPECT_EQ(rows.find(R"("id":"quiet")"), rows.rfind(R"("id":"quiet")"));
  EXPECT_NE(rows.find(R"("id":"a","verb":"POST","port":8080,"path":"/x","status":201,)"),
            std::string::npos)
      << rows;
  // Rows come in the order they first changed, not by sequence number: "quiet" has the lower
  // number but changed later.
  EXPECT_LT(rows.find(R"("id":"a")"), rows.find(R"("id":"quiet")"));
  EXPECT_NE(rows.find(R"("state":"failed")"), std::string::npos);
  // Taking the changes empties the list, so a second call without new changes returns nothing.
  EXPECT_TRUE(store.TakeChanged().empty());
  store.Track(false);
  store.Add(report("unseen", "{}"), kWall);
  EXPECT_TRUE(store.TakeChanged().empty());
}

TEST(InspectorStore, EveryTextIsWrittenHtmlSafe) {
  Store store(Limits{});
  // The same hostile text goes into the id, body, path, request line, header value and redirect
  // here, then into an answer and a failure, so that each place where free text reaches the JSON
  // is tried.
  const std::string attack = "<script>alert(1)</script>\"><img src=x onerror=alert(1)>&";
  service::ActivityReport r = report(attack, "{\"a\":\"" + attack + "\"}");
  r.request.Path = attack;
  r.trace->heads.push_back({"POST", "/" + attack, "HTTP/1.1", {{"X-Attack", attack}}});
  r.trace->redirects.push_back({307, attack});
  const std::uint64_t a = store.Add(std::move(r), kWall);
  const std::uint64_t b = store.Add(report("b", "{}"), kWall);
  store.Finish(a, answered(200, attack), kNow);
  store.Finish(b, failed(attack), kNow);
  for (std::uint64_t seq : {a, b}) {
    const std::string detail = DetailJson(*store.Find(seq), store.DisplayCut());
    // None of the three characters may appear raw anywhere in the detail, so the text cannot open
    // a tag or an entity if it ends up inside HTML.
    EXPECT_EQ(detail.find_first_of("<>&"), std::string::npos) << detail;
  }
  EXPECT_NE(
      DetailJson(*store.Find(a), store.DisplayCut()).find(R"(["X-Attack","\u003cscript\u003e)"),
      std::string::npos);
}

// Secret values are masked in what the page reads; the names and the other values are not.
TEST(InspectorStore, SecretFieldValuesAreMasked) {
  Store store(Limits{});
  service::ActivityReport r = report("s", "{}");
  // The three sensitive values share a common piece of text, so a single search of the detail
  // covers them all. X-Tenant is an ordinary field whose value must survive.
  r.trace->heads.push_back({"POST",
                            "/x",
                            "HTTP/1.1",
                            {{"Authorization", "Bearer s3cret-1"},
                             {"X-Api-Key", "s3cret-2"},
                             {"Cookie", "sid=s3cret-3"},
                             {"X-Tenant", "acme"}}});
  const std::uint64_t seq = store.Add(std::move(r), kWall);
  const std::string detail = DetailJson(*store.Find(seq), store.DisplayCut());
  EXPECT_EQ(detail.find("s3cret"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"(["Authorization","\u003credacted\u003e"],["X-Api-Key","\u003credacted)"
                        R"(\u003e"],["Cookie","\u003credacted\u003e"],["X-Tenant","acme"])"),
            std::string::npos)
      << detail;
}

// A refused connection's row carries the hint the page shows.
TEST(InspectorStore, ARowThatNothingAnsweredCarriesTheHint) {
  Store store(Limits{});
  const std::uint64_t refused = store.Add(report("r", "{}"), kWall);
  const std::uint64_t other = store.Add(report("o", "{}"), kWall);
  service::ActivityOutcome o =
      failed("Post \"http://localhost:9/x\": dial tcp localhost:9: connection refused");
  // The hint depends on this flag and not on the wording of the error: a failure elsewhere in
  // these tests says "connection refused" without the flag and gets no hint.
  o.notListening = true;
  store.Finish(refused, o, kNow);
  store.Finish(other, failed("Post \"http://localhost:9/x\": request timed out"), kNow);
  const Row* rows[] = {store.Find(refused), store.Find(other)};
  const std::string json = RowsJson(rows);
  EXPECT_NE(
      json.find(R"("replayOf":null,"edited":[],"hint":"nothing is listening on the local port"})"),
      std::string::npos)
      << json;
  // For the other row the hint key is left out altogether, not written as null.
  EXPECT_NE(json.find(R"("state":"failed","replayOf":null,"edited":[]}])"), std::string::npos)
      << json;
}

// The texts the page reads, byte for byte: a row in each state, a detail with its request head,
// redirects and answer, a failure's detail, and the list of changed rows.
TEST(InspectorStore, JsonTextsAreExactlyThese) {
  Store store(Limits{.bodyBudget = 1000, .displayCut = 8, .maxActivities = 100});
  store.Track(true);
  // Two heads are recorded because the request was redirected. The detail shows the first one as
  // the request and lists the redirect separately. Header fields with empty values must be kept.
  service::ActivityReport r = report("o-1", R"({"item":"tea"})");
  r.request.Path = "/orders?q=1";
  r.trace->heads.push_back({"POST",
                            "/orders?q=1",
                            "HTTP/1.1",
                            {{"Host", "localhost:8080"}, {"X-Empty", ""}, {"X-Odd", ""}}});
  r.trace->heads.push_back({"POST", "/next", "HTTP/1.1", {}});
  r.trace->redirects.push_back({307, "/next"});
  const std::uint64_t a = store.Add(std::move(r), kWall);
  const std::uint64_t b = store.Add(report("o-2", "{}"), kWall + 1234ms);
  const std::uint64_t c = store.Add(report("o-3", ""), kWall);

  // A row still running has null for both status and duration. Its time comes from the wall time
  // given to Add, here 1234 ms past kWall.
  EXPECT_EQ(
      RowsJson(std::vector{store.Find(b)}),
      R"([{"seq":2,"time":"2026-12-17T09:33:21.234Z","id":"o-2","verb":"POST","port":8080,)"
      R"("path":"/x","status":null,"durationMs":null,"state":"running","replayOf":null,"edited":[]}])");

  // 12345678 ns is 12.345678 ms and is written as 12.345, so durations are cut to whole
  // microseconds, not rounded.
  store.Finish(a, answered(201, "{\"ok\":true,\"n\":12345}", 12345678ns), kNow);
  store.Finish(c, failed("Post \"http://localhost:8080/x\": connection refused"), kNow);
  EXPECT_EQ(
      DetailJson(*store.Find(a), store.DisplayCut()),
      R"({"row":{"seq":1,"time":"2026-12-17T09:33:20.000Z","id":"o-1","verb":"POST","port":8080,)"
      R"("path":"/orders?q=1","status":201,"durationMs":12.345,"state":"answered",)"
      R"("replayOf":null,"edited":[]},"request":{"line":"POST /orders?q=1 HTTP/1.1","headers":)"
      R"([["Host","localhost:8080"],["X-Empty",""],["X-Odd",""]],"body":"{\"item\":",)"
      R"("bodyBytes":14,"bodyShownBytes":8,"bodyCut":true,"bodyDropped":false},"redirects":)"
      R"([{"status":307,"location":"/next"}],"response":{"status":201,"body":"{\"ok\":tr",)"
      R"("bodyBytes":21,"bodyShownBytes":8,"bodyCut":true,"bodyDropped":false},"failure":null,"comparison":null})");
  // No head was recorded for this activity, so its request line is null and its header list is
  // empty. The row still carries status 500 although "response" is null.
  EXPECT_EQ(
      DetailJson(*store.Find(c), store.DisplayCut()),
      R"({"row":{"seq":3,"time":"2026-12-17T09:33:20.000Z","id":"o-3","verb":"POST","port":8080,)"
      R"("path":"/x","status":500,"durationMs":0,"state":"failed","replayOf":null,"edited":[]},"request":)"
      R"({"line":null,"headers":[],"body":"","bodyBytes":0,"bodyShownBytes":0,"bodyCut":false,)"
      R"("bodyDropped":false},"redirects":[],"response":null,"failure":)"
      R"("Post \"http://localhost:8080/x\": connection refused","comparison":null})");
  // Activities 1 and 3 changed again when they ended but keep the places they got when added, and
  // each is written once in its final state.
  EXPECT_EQ(
      RowsJson(store.TakeChanged()),
      R"([{"seq":1,"time":"2026-12-17T09:33:20.000Z","id":"o-1","verb":"POST","port":8080,)"
      R"("path":"/orders?q=1","status":201,"durationMs":12.345,"state":"answered",)"
      R"("replayOf":null,"edited":[]},{"seq":2,"time":"2026-12-17T09:33:21.234Z","id":"o-2","verb":"POST",)"
      R"("port":8080,"path":"/x","status":null,"durationMs":null,"state":"running",)"
      R"("replayOf":null,"edited":[]},{"seq":3,"time":"2026-12-17T09:33:20.000Z","id":"o-3","verb":"POST",)"
      R"("port":8080,"path":"/x","status":500,"durationMs":0,"state":"failed","replayOf":null,"edited":[]}])");

  // Unlike row durations, percentiles are rounded to three decimals: 1.23456 becomes 1.235 and
  // 0.0001 becomes 0.
  Figures f;
  f.inFlight = 3;
  f.perSecond = 12.3;
  f.p50Ms = 1.23456;
  f.p99Ms = 1e-4;
  EXPECT_EQ(FiguresJson(f),
            R"({"inFlight":3,"answered":0,"failed":0,"perSecond":12.3,"p50Ms":1.235,"p99Ms":0})");
}

TEST(InspectorStore, TimesAreUtcWithMilliseconds) {
  // The milliseconds are padded to three digits, so 7 ms is written as .007.
  EXPECT_EQ(record::FormatTime(std::chrono::system_clock::time_point{} + 1'797'529'501'007ms),
            "2026-12-17T17:45:01.007Z");
}

}  // namespace
}  // namespace dramlet::inspect::internal
