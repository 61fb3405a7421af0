// The JSON layout of records: every kind of record read back by our JSON reader, and by jq
// where it is installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "domain/activity.h"
#include "json/json.h"
#include "log/internal/console.h"
#include "log/log.h"

namespace dramlet::log {
namespace {

using namespace std::chrono;
using internal::Instant;

// 5 March 2024, 13:07:09.042900 UTC.
constexpr auto kMoment = sys_days{2024y / March / 5} + 13h + 7min + 9s + 42900us;

// Records written into a pipe, read back whole.
class JsonRecordTest : public ::testing::Test {
 protected:
  // Both ends of the pipe live in this process, so a blocking read on an empty pipe would wait for
  // ever; O_NONBLOCK makes it fail instead, which is how Drain() knows it has everything. The flag
  // covers the write end too: records logged between two drains have to fit in the pipe, since a
  // full one refuses the write.
  JsonRecordTest() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
    // One descriptor is given for both outputs, so records of every level land in the same pipe in
    // the order they were logged. Level::kDebug lets the Debug() calls through.
    logger_ = internal::newConsoleLogger(Level::kDebug, clock_, write_, write_, Format::kJson);
  }
  ~JsonRecordTest() override {
    close(read_);
    close(write_);
  }

  std::string Drain() {
    std::string out;
    char buf[65536];
    // Ends on 0 or on -1, the latter being the usual case: EAGAIN from the emptied pipe.
    for (ssize_t n; (n = read(read_, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The offset is in seconds and shows in the expected text: 13:07:09 UTC at 3600 is written as
  // 14:07:09 with +0100. The 42900 microseconds come out as .042, cut and not rounded to .043.
  // Declared ahead of logger_, the clock is destroyed after it.
  internal::FixedClock clock_{Instant{kMoment, 3600}};
  int read_ = -1;
  int write_ = -1;
  std::shared_ptr<Logger> logger_;
};

// Splits at line feeds and drops them: "a\nb\n" gives "a" and "b", with start ending at 4, the
// size of the text. A tail without a line feed is left out of the result and fails the check
// below; empty text gives no lines and passes.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the last record is not ended by a line feed";
  return out;
}

// Returns a reference into v, so v must outlive it. An absent key gives a shared default value,
// which lets the caller's comparison report the mismatch; a v that is not an object makes std::get
// throw.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value kMissing;
  const auto& object = std::get<json::Object>(v.get());
  const auto at = object.find(key);
  return at == object.end() ? kMissing : at->second;
}

TEST_F(JsonRecordTest, InfoRecordsAreOneObjectEachWithTheirMembersInOrder) {
  domain::ActivityRequest request;
  request.Id = "a1";
  request.Path = "/orders";
  request.Port = 8080;
  request.Verb = "POST";
  const domain::ActivityResponse response{"a1", 502, "bad <gateway> & \u2028"};
  const Error failure("failed to connect: \"x\"\nrefused");
  // clang-format off
  const int l1 = __LINE__; logger_->Info("running activity", {Record("request", request)});
  const int l2 = __LINE__; logger_->Info("successfully connected to simulation");
  const int l3 = __LINE__; logger_->Debug("ws read", {Text("action", "pong")});
  const int l4 = __LINE__; logger_->Info("activity response", {Record("response", response)});
  const int l5 = __LINE__; logger_->Info("x", {Int("statusCode", -502), Text("body", "")});
  const int l6 = __LINE__; logger_->Debug("y\t\"", {Text("body", "a\u2028<&\xff\n\x01"), Err(failure)});
  // clang-format on
  const std::string head = R"({"time":"2024-03-05T14:07:09.042+0100","level":")";
  // Closes the quote that head and the level name leave open, and stops right after the "message"
  // key, so each expectation goes on with the quoted message.
  const auto caller = [](int line) {
    return R"(","caller":"log/json_record_test.cpp:)" + std::to_string(line) + R"(","message":)";
  };
  const std::vector<std::string> got = lines(Drain());
  const std::vector<std::string> want = {
      head + "info" + caller(l1) +
          R"("running activity","request":{"Id":"a1","Body":null,"Path":"/orders","Port":8080,)"
          R"("Secure":false,"Verb":"POST"}})",
      head + "info" + caller(l2) + R"("successfully connected to simulation"})",
      head + "debug" + caller(l3) + R"("ws read","action":"pong"})",
      head + "info" + caller(l4) +
          R"("activity response","response":{"Id":"a1","StatusCode":502,)"
          R"("Body":"bad <gateway> & \u2028"}})",
      head + "info" + caller(l5) + R"("x","statusCode":-502,"body":""})",
      // One escaping rule for the whole line: U+2028 escaped in a text field as in a record.
      head + "debug" + caller(l6) +
          R"("y\t\"","body":"a\u2028<&\ufffd\n\u0001",)"
          R"("error":"failed to connect: \"x\"\nrefused"})",
  };
  // Comparing whole lines as text pins member order, spacing and escapes, which a comparison of
  // parsed values would miss.
  EXPECT_EQ(got, want);
  for (const std::string& line : got) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(json::ReadValue(line).ok());
  }
}

// The record's own members keep their plain names and the clashing fields move to "fields.message"
// and "fields.time", so no key occurs twice in the object.
TEST_F(JsonRecordTest, AFieldNamedLikeARecordMemberIsPrefixed) {
  logger_->Info("failed to write a message", {Text("message", "m"), Text("time", "t")});
  const std::vector<std::string> got = lines(Drain());
  ASSERT_EQ(got.size(), 1u);
  auto value = json::ReadValue(got[0]);
  ASSERT_TRUE(value.ok()) << value.error().Text();
  EXPECT_EQ(member(*value, "message"), json::Value(std::string("failed to write a message")));
  EXPECT_EQ(member(*value, "fields.message"), json::Value(std::string("m")));
  EXPECT_EQ(member(*value, "fields.time"), json::Value(std::string("t")));
}

TEST_F(JsonRecordTest, WarnAndErrorCarryTheStackAsAnArrayOfFrames) {
  const Error failure("boom");
  for (const Level level : {Level::kWarn, Level::kError}) {
    SCOPED_TRACE(static_cast<int>(level));
    int line = 0;
    // clang-format off
    if (level == Level::kWarn) {
      line = __LINE__; logger_->Warn("session ended", {Text("cause", "end of stream"), Int("unanswered", 2)});
    } else {
      line = __LINE__; logger_->Error("failed to process simulator messages", {Err(failure)});
    }
    // clang-format on
    const std::vector<std::string> got = lines(Drain());
    ASSERT_EQ(got.size(), 1u) << "a record with its stack stays on one line";
    auto value = json::ReadValue(got[0]);
    ASSERT_TRUE(value.ok()) << value.error().Text();
    const auto& object = std::get<json::Object>(value->get());
    EXPECT_EQ(member(*value, "level"),
              json::Value(std::string(level == Level::kWarn ? "warn" : "error")));
    // "stack" is the last member.
    EXPECT_NE(got[0].find(R"(,"stack":[{"function":")"), std::string::npos);
    // These three characters close the last frame, the array and the record, so nothing follows
    // the stack.
    EXPECT_EQ(got[0].substr(got[0].size() - 3), "}]}");
    const auto& stack = std::get<json::Array>(object.at("stack").get());
    // The checks below use the first frame, which must be this test body and not the logger's own
    // functions, and the last, which must be main.
    ASSERT_GE(stack.size(), 2u);
    EXPECT_EQ(member(stack[0], "function"),
              json::Value(std::string("dramlet::log::(anonymous namespace)::"
                                      "JsonRecordTest_WarnAndErrorCarryTheStackAsAnArrayOfFrames_"
                                      "Test::TestBody")));
    // The path as the build recorded it (relative when a compiler cache rewrote it).
    EXPECT_TRUE(std::get<std::string>(member(stack[0], "file").get())
                    .ends_with("tests/log/json_record_test.cpp"))
        << got[0];
    // The expected number is built as a double to match how the reader holds numbers.
    EXPECT_EQ(member(stack[0], "line"), json::Value(static_cast<double>(line)));
    EXPECT_EQ(member(stack.back(), "function"), json::Value(std::string("main")));
  }
}

// jq, a reader nobody here wrote, takes every line: stacks, control bytes, U+2028, bytes that
// are not UTF-8.
TEST_F(JsonRecordTest, JqReadsEveryLine) {
  if (std::system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  domain::ActivityResponse response{"r", 200, {}};
  // Appended one by one because the first byte is NUL, which would end a string literal.
  for (int b = 0; b < 0x20; ++b) response.Body += static_cast<char>(b);
  // \xff can't occur in UTF-8, and \xc3 opens a two-byte sequence that the end of the string cuts
  // short.
  response.Body += "\u2028\u2029\x7f\xff\xc3";
  const Error failure("x\n\ty");
  logger_->Info("activity response", {Record("response", response)});
  logger_->Debug("ws read", {Text("action", response.Body)});
  logger_->Warn("session ended", {Text("cause", "end of stream"), Int("unanswered", 0)});
  logger_->Error("unexpected close", {Err(failure)});
  logger_->Info("successfully connected to simulation");
  const std::string text = Drain();
  const std::string path = ::testing::TempDir() + "/json_records.jsonl";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before jq opens it.
  std::ofstream(path, std::ios::binary) << text;
  // With -c jq prints one line per value, so five records must give five lines. Its error output
  // joins the same stream and so appears in the failure messages.
  const std::string command = "jq -c . < '" + path + "' 2>&1";
  FILE* jq = popen(command.c_str(), "r");
  ASSERT_NE(jq, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, jq)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(jq), 0) << out;
  EXPECT_EQ(lines(out).size(), 5u) << out;
  std::remove(path.c_str());
}

// The match is exact: case counts and a trailing space is not trimmed, so "JSON" and "json " are
// refused with the same message as an empty string.
TEST(ParseFormat, ConsoleOrJsonOnly) {
  EXPECT_EQ(*ParseFormat("console"), Format::kConsole);
  EXPECT_EQ(*ParseFormat("json"), Format::kJson);
  for (const char* refused : {"", "JSON", "text", "json "}) {
    SCOPED_TRACE(refused);
    const auto format = ParseFormat(refused);
    ASSERT_FALSE(format.ok());
    EXPECT_EQ(format.error().Text(), R"(must be "console" or "json")");
  }
}

}  // namespace
}  // namespace dramlet::log
