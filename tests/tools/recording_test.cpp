/*
 * Checks how a recorded session is told from a scenario and turned into the steps of a replay.
 * Recordings are built as text with the record library's own writer, parsed back and handed to
 * RecordingSteps, so the tests depend on writer and parser agreeing. Replacing the port is tested
 * first on single messages through WithPort and then through RecordingSteps, with and without a
 * port.
 */
#include "simulator/recording.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/record.h"

namespace dramlet::tools {
namespace {

TEST(RecordingTest, ToldFromAScenarioByItsFirstLine) {
  struct Case {
    const char* text;
    bool recording;
  };
  // The key alone decides, whatever its value, and only on the first line: a "recording" key on
  // the second line does not count.
  const Case cases[] = {
      {R"({"recording":"dramlet-session","formatVersion":1})"
       "\n{\"receivedAt\":\"x\"}\n",
       true},
      {R"({"recording":"something else"})", true},  // the reader then says what is wrong
      {R"({"request":{"id":"a1"}})"
       "\n",
       false},
      {"# a scenario may start with a comment\n{\"recording\":1}\n", false},
      {"", false},
      {"[1]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsRecording(c.text), c.recording);
  }
}

// Requests go in the order they came, exactly as recorded, with the recorded gaps capped; the
// file's order (the answers') does not count.
TEST(RecordingTest, PlaysTheRequestsInTheirOrderWithTheirGaps) {
  std::string text;
  record::AppendHeaderLine(text, {1, "1.0.0", "sim:443", "2026-12-18T04:15:18.000Z"});
  // Entries land in the file in the order of these calls, which is deliberately not the order of
  // their times.
  const auto entry = [&](const char* at, const char* request) {
    record::AppendEntryLine(text, {at, 1.5, request, R"({"id":"x","statusCode":200,"body":""})"});
  };
  entry("2026-12-18T04:15:18.200Z", R"({"id":"b"})");
  entry("2026-12-18T04:15:18.000Z", R"({ "id" : "a", "body":{"n":1.50} })");
  entry("2026-12-18T04:15:23.200Z", R"({"id":"d"})");  // 5 s later: played 1 s later
  entry("2026-12-18T04:15:23.200Z", R"({"id":"c"})");  // at once after the one before
  // Parsing must still succeed with this unfinished line, and the "wait 4" below shows that it
  // adds no request.
  text += "{\"receivedAt\":\"2026-12";                 // cut short by a crash
  Result<record::Recording> recording = record::ParseRecording(text);
  ASSERT_TRUE(recording.ok()) << recording.error().Text();

  const std::vector<Step> steps = RecordingSteps(*recording, std::nullopt);
  std::vector<std::string> got;
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::Kind::kSend:
        // The prefix makes a text message wrongly marked as binary visible in the comparison.
        got.push_back((s.binary ? "binary " : "send ") + s.text);
        break;
      case Step::Kind::kSleep:
        got.push_back("sleep " + std::to_string(s.number));
        break;
      case Step::Kind::kWaitAnswers:
        got.push_back("wait " + std::to_string(s.number) + " " + std::to_string(s.timeoutMs));
        break;
      case Step::Kind::kClose:
        got.push_back("close " + std::to_string(s.number) + " " + s.text);
        break;
      default:
        got.push_back("other");
    }
  }
  // From "a" at 18.000 to "b" at 18.200 is 200 ms; the next 5000 ms are capped at 1000. "d" and
  // "c" share a time, so they keep their file order with no sleep between them. The wait counts
  // the four requests sent.
  const std::vector<std::string> want = {
      R"(send { "id" : "a", "body":{"n":1.50} })",
      "sleep 200",
      R"(send {"id":"b"})",
      "sleep 1000",
      R"(send {"id":"d"})",
      R"(send {"id":"c"})",
      "wait 4 30000",
      "close 1000 recording played",
  };
  EXPECT_EQ(got, want);
}

// With a resource port, only the value of "port" changes, whatever its spelling or the value
// it held; every other byte stays as recorded.
TEST(RecordingTest, TheResourcePortReplacesTheRecordedOne) {
  struct Case {
    const char* name;
    const char* message;
    const char* sent;
  };
  const Case cases[] = {
      {"plain", R"({"id":"a","port":8080,"path":"/x"})", R"({"id":"a","port":4321,"path":"/x"})"},
      {"spacing and numbers kept", R"( { "id" : "a", "n":1.50 , "port" : 9 } )",
       R"( { "id" : "a", "n":1.50 , "port" : 4321 } )"},
      {"any case, every one", R"({"Port":1,"body":{"port":2},"PORT":"3"})",
       R"({"Port":4321,"body":{"port":2},"PORT":4321})"},
      {"escaped key", R"({"p\u006frt":null,"path":"/\"port\":1"})",
       R"({"p\u006frt":4321,"path":"/\"port\":1"})"},
      {"value that nests", R"({"port":{"a":[1,"}"]},"id":"a"})", R"({"port":4321,"id":"a"})"},
      {"no port", R"({"id":"a","ports":1})", R"({"id":"a","ports":1})"},
      {"not an object", R"(["port",1])", R"(["port",1])"},
      {"not JSON", R"({"port":1)", R"({"port":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithPort(c.message, 4321), c.sent);
  }

  std::string text;
  record::AppendHeaderLine(text, {1, "1.0.0", "sim:443", "2026-12-18T04:15:18.000Z"});
  record::AppendEntryLine(text, {"2026-12-18T04:15:18.000Z", 1.5, R"({"id":"a","port":9})", "{}"});
  Result<record::Recording> recording = record::ParseRecording(text);
  ASSERT_TRUE(recording.ok()) << recording.error().Text();
  // The first step is the send itself, as no gap comes before the first request.
  EXPECT_EQ(RecordingSteps(*recording, 4321).front().text, R"({"id":"a","port":4321})");
  EXPECT_EQ(RecordingSteps(*recording, std::nullopt).front().text, R"({"id":"a","port":9})");
}

}  // namespace
}  // namespace dramlet::tools
