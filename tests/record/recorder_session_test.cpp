// A recorded session: what the session hands the recorder, and that the recording never
// costs the session an answer.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "domain/messages.h"
#include "record/recorder.h"
#include "session_fakes.h"
#include "web/handler.h"

namespace dramlet::record {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using web::testing::ConnRecord;
using web::testing::DialFake;
using web::testing::FakeActivityRunner;
using web::testing::FakeConn;
using web::testing::Returns;
using web::testing::RunBounded;
using web::testing::TestLog;
using web::testing::Write;

std::vector<std::string> texts(const std::vector<Write>& writes) {
  std::vector<std::string> out;
  for (const Write& w : writes) {
    if (w.type == ws::Opcode::kText) out.push_back(w.payload);
  }
  return out;
}

class RecordedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLog().Clear();
    options.Simulator = "https://sim.test:8443";
    options.SessionToken = "tok";
    options.WebSocket.PingPeriod = 1h;
    handler.dial = DialFake(conn);
    handler.loop = &loop;
  }

  // The peer closes normally once `n` text messages have been written.
  void closeAfterTexts(std::size_t n) {
    conn->afterWrite = [n, seen = std::size_t{0}](FakeConn& c, const Write& w) mutable {
      if (w.type == ws::Opcode::kText && ++seen == n) c.Deliver(web::testing::Closed(1000));
    };
  }

  // Records the session as the program does: attached to the session's loop.
  void recordInto(Recorder& r) {
    r.Start({kFormatVersion, "9.9.9", "sim.test:8443", "2026-12-18T04:15:18.123Z"});
    r.Attach(loop);
    handler.recorder = &r;
  }

  boost::asio::io_context loop{1};
  options::GlobalOptions options;
  FakeActivityRunner service;
  web::WebHandler handler{&options, &service};
  std::shared_ptr<ConnRecord> conn = std::make_shared<ConnRecord>();
};

TEST_F(RecordedSessionTest, EachAnswerIsRecordedWithItsRequestInTheOrderSent) {
  // Requests as a simulator may write them: the recording keeps their exact bytes.
  const std::string r1 = "{ \"id\": \"r1\", \"verb\": \"POST\", \"port\": 1, \"path\": \"/a\" }";
  const std::string r2 = "{\"id\":\"r2\",\"verb\":\"GET\",\"extra\":[1,2],\"path\":\"/\\u00e9\"}";
  const std::string r3 = "{\"id\":\"r3\",\"verb\":\"POST\",\"body\":{\"q\":\"\\\"x\\\"\"}}";
  conn->script = {Returns(web::testing::Text(r1)), Returns(web::testing::Text("{broken")),
                  Returns(web::testing::Text(r2)), Returns(web::testing::Text(r3))};
  closeAfterTexts(3);
  // r1 is answered last, from another thread, after r3 and r2 (in that order).
  domain::ActivityDone first;
  domain::ActivityDone second;
  service.onRun = [&](const domain::ActivityRequest& r, domain::ActivityDone done) {
    if (r.Id == "r1") {
      first = std::move(done);
    } else if (r.Id == "r2") {
      second = std::move(done);
    } else {
      done({"r3", 201, "three"});
      service.Spawn([first = std::move(first), second = std::move(second)] {
        second({"r2", 400, "two"});
        first({"r1", 200, "one\n\"1\""});
      });
    }
  };
  const std::string path = ::testing::TempDir() + "recorded_session_test.jsonl";
  ::unlink(path.c_str());
  auto recorder = std::move(Recorder::Open(path, /*append=*/false)).value();
  recordInto(*recorder);

  ASSERT_TRUE(RunBounded(handler).ok());
  recorder->Detach();

  const std::vector<std::string> sent = texts(conn->writes);
  ASSERT_EQ(sent.size(), 3u);
  Result<Recording> rec = ReadRecording(path);
  ::unlink(path.c_str());
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->header.simulator, "sim.test:8443");
  std::vector<std::string> requests;
  std::vector<std::string> answers;
  for (const Entry& e : rec->entries) {
    requests.push_back(e.request);
    answers.push_back(e.answer);
  }
  EXPECT_THAT(requests, ElementsAre(r3, r2, r1));
  EXPECT_EQ(answers, sent);
  EXPECT_EQ(sent[2], domain::marshalSimulatorResponse({"r1", 200, "one\n\"1\""}).value());
  EXPECT_TRUE(rec->skipped.empty());
  EXPECT_TRUE(TestLog().Find("recording stopped").empty());
}

// The file's reader goes away in the middle of the session: the lines already written stay
// whole, one record tells the failure, and every answer still goes out.
TEST_F(RecordedSessionTest, AFailingRecordingLosesNoAnswer) {
  constexpr int kActivities = 20;
  for (int i = 0; i < kActivities; ++i) {
    conn->script.push_back(
        Returns(web::testing::Text("{\"id\":\"a" + std::to_string(i) + "\",\"verb\":\"POST\"}")));
  }
  closeAfterTexts(kActivities);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Recorder recorder(fds[1], "pipe");
  service.onRun = [&](const domain::ActivityRequest& r, const domain::ActivityDone& done) {
    if (r.Id == "a10") ::close(fds[0]);
    done({r.Id, 200, "ok"});
  };
  recordInto(recorder);

  ASSERT_TRUE(RunBounded(handler).ok());
  recorder.Detach();

  EXPECT_EQ(texts(conn->writes).size(), static_cast<std::size_t>(kActivities));
  const std::vector<web::testing::LogRecord> stopped = TestLog().Find("recording stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_THAT(stopped[0].fields, ElementsAre(::testing::Pair("error", "write pipe: Broken pipe")));
  EXPECT_TRUE(recorder.Stopped());
  EXPECT_EQ(TestLog().Find("session ended").size(), 1u);
  EXPECT_TRUE(TestLog().Find("failed to write a message").empty());
}

}  // namespace
}  // namespace dramlet::record
