// The recorder on its own: how it opens its file, batches lines and stops after a failed
// write.
#include "record/recorder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "session_fakes.h"

namespace dramlet::record {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using web::testing::TestLog;

// A file that cannot be opened gives an empty string, not a failure, so a test that needs the file
// to exist has to check for that itself.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream closes on return, so the bytes are in the file when the caller opens it next. Old
// content is dropped.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Only the start time varies, and the tests tell appended sessions apart by it.
Header header(std::string startedAt) {
  return {kFormatVersion, "9.9.9", "sim.test:8443", std::move(startedAt)};
}

// Gives each test a path of its own and an empty log. The path holds the test's name so that tests
// run at the same time do not share a file.
class RecorderTest : public ::testing::Test {
 protected:
  // A file left by a run that was killed would make Open without append refuse the path, so it is
  // removed here as well as in TearDown.
  void SetUp() override {
    TestLog().Clear();
    path = ::testing::TempDir() + "recorder_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl";
    ::unlink(path.c_str());
  }
  void TearDown() override { ::unlink(path.c_str()); }

  std::string path;
};

TEST_F(RecorderTest, ANewFileIsPrivateAndAnExistingOneRefused) {
  {
    Result<std::unique_ptr<Recorder>> r = Recorder::Open(path, /*append=*/false);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    (*r)->Start(header("2026-12-18T04:15:18.123Z"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits along with setuid, setgid and
  // sticky, so 0600 means that only the owner can read and write and nothing else is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string written = readFile(path);

  Result<std::unique_ptr<Recorder>> again = Recorder::Open(path, /*append=*/false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(),
            "recording file " + path + " already exists (--record-append adds to it)");
  EXPECT_EQ(readFile(path), written) << "the file refused is left as it was";

  const std::string nowhere = ::testing::TempDir() + "no-such-dir/x.jsonl";
  // Appending creates a missing file but not a missing directory, so the system's error comes
  // through.
  Result<std::unique_ptr<Recorder>> missingDir = Recorder::Open(nowhere, /*append=*/true);
  ASSERT_FALSE(missingDir.ok());
  EXPECT_EQ(missingDir.error().Text(), "open " + nowhere + ": No such file or directory");
}

TEST_F(RecorderTest, TheLinesOfATurnGoOutTogetherAtItsEnd) {
  Result<std::unique_ptr<Recorder>> opened = Recorder::Open(path, /*append=*/false);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  Recorder& r = **opened;
  // Comes before Attach, so the header does not wait for a turn of the loop.
  r.Start(header("2026-12-18T04:15:18.123Z"));
  const std::string afterHeader = readFile(path);
  EXPECT_NE(afterHeader, "") << "the header is written at once";

  boost::asio::io_context loop(1);
  r.Attach(loop);
  const auto before = std::chrono::system_clock::now();
  std::string duringTurn;
  // The posted function is one turn of the loop. Received is called without a recorder and returns
  // what Answered later needs, so answers may come in another order than requests. Request 2 is
  // answered first and therefore becomes entry 0.
  boost::asio::post(loop, [&] {
    const Recorder::Pending p1 = Recorder::Received("{\"id\":\"1\"}");
    const Recorder::Pending p2 = Recorder::Received("{\"id\":\"2\"}");
    r.Answered(p2, "answer 2");
    r.Answered(p1, "answer 1");
    duringTurn = readFile(path);
  });
  loop.run();
  EXPECT_EQ(duringTurn, afterHeader) << "nothing is written before the turn ends";
  r.Detach();
  r.Answered(Recorder::Received("r3"), "answer 3");  // detached: at once

  Result<Recording> rec = ReadRecording(path);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->header.startedAt, "2026-12-18T04:15:18.123Z");
  ASSERT_EQ(rec->entries.size(), 3u);
  EXPECT_EQ(rec->entries[0].request, "{\"id\":\"2\"}");
  EXPECT_EQ(rec->entries[0].answer, "answer 2");
  EXPECT_EQ(rec->entries[1].answer, "answer 1");
  EXPECT_EQ(rec->entries[2].answer, "answer 3");
  for (const Entry& e : rec->entries) {
    Result<std::chrono::system_clock::time_point> at = ParseTime(e.receivedAt);
    ASSERT_TRUE(at.ok()) << at.error().Text();
    // receivedAt is cut to whole milliseconds, so the earlier clock reading must be cut too: a
    // request taken at .1239 is written as .123, which is less than a reading of .1237.
    EXPECT_GE(*at, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_GE(e.durationMs, 0);
  }
  EXPECT_TRUE(rec->skipped.empty());
  EXPECT_TRUE(TestLog().Find("recording stopped").empty());
}

TEST_F(RecorderTest, AppendingAddsASessionAfterALineCutShort) {
  std::string first;
  AppendHeaderLine(first, header("2026-12-18T04:00:00.000Z"));
  AppendEntryLine(first, Entry{"2026-12-18T04:00:01.000Z", 1, "r1", "a1"});
  AppendEntryLine(first, Entry{"2026-12-18T04:00:02.000Z", 1, "r2", "a2"});
  writeFile(path, first.substr(0, first.size() - 10));  // a crash in the middle of line 3
  ::chmod(path.c_str(), 0644);

  {
    Result<std::unique_ptr<Recorder>> r = Recorder::Open(path, /*append=*/true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    (*r)->Start(header("2026-12-18T05:00:00.000Z"));
    (*r)->Answered(Recorder::Received("r3"), "a3");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "an existing file keeps its mode";

  Result<Recording> rec = ReadRecording(path);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  ASSERT_EQ(rec->sessions.size(), 2u);
  EXPECT_EQ(rec->sessions[1].header.startedAt, "2026-12-18T05:00:00.000Z");
  // The file now holds header, r1, the cut line, the new header and r3. The cut line yields no
  // entry, so the second session starts at index 1. Without a newline put after the cut line, the
  // new header would be glued to it and lost.
  EXPECT_EQ(rec->sessions[1].firstEntry, 1u);
  ASSERT_EQ(rec->entries.size(), 2u);
  EXPECT_EQ(rec->entries[0].request, "r1");
  EXPECT_EQ(rec->entries[1].request, "r3");
  ASSERT_EQ(rec->skipped.size(), 1u);
  EXPECT_EQ(rec->skipped[0].number, 3u) << "the cut line, now ended by a newline of its own";

  // Appending to a file that is not there yet makes a new one, private as any other.
  const std::string fresh = path + ".new";
  {
    Result<std::unique_ptr<Recorder>> r = Recorder::Open(fresh, /*append=*/true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    (*r)->Start(header("2026-12-18T06:00:00.000Z"));
  }
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(ReadRecording(fresh).ok());
  ::unlink(fresh.c_str());
}

TEST_F(RecorderTest, DiscardUndoesASessionThatNeverRan) {
  {
    Result<std::unique_ptr<Recorder>> r = Recorder::Open(path, /*append=*/false);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    (*r)->Start(header("2026-12-18T04:15:18.123Z"));
    // What Discard does depends on what Open found: a file that Open created is removed, while one
    // that was already there is cut back to its earlier length.
    EXPECT_TRUE((*r)->Discard().ok());
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the file it created is gone";

  std::string before;
  AppendHeaderLine(before, header("2026-12-18T04:00:00.000Z"));
  writeFile(path, before);
  {
    // The answer given after Discard must leave no trace, or the comparison below would find more
    // than the old header.
    Result<std::unique_ptr<Recorder>> r = Recorder::Open(path, /*append=*/true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    (*r)->Start(header("2026-12-18T05:00:00.000Z"));
    EXPECT_TRUE((*r)->Discard().ok());
    (*r)->Answered(Recorder::Received("late"), "late");
  }
  EXPECT_EQ(readFile(path), before) << "an appended file is cut back to what it held";

  // A file that can no longer be removed says why.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Open has to create the file here so that Discard will try to remove it; unlinking it first
  // makes that removal fail.
  Result<std::unique_ptr<Recorder>> r = Recorder::Open(path, /*append=*/false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const Status s = (*r)->Discard();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "remove " + path + ": No such file or directory");
}

// Each way a write can fail: one record, then nothing more is taken or written.
TEST_F(RecorderTest, AFailedWriteStopsTheRecordingWithOneRecord) {
  struct Case {
    const char* name;
    // Builds the recorder and sets the exact error text its failure should log, so that each case
    // keeps the two together.
    std::function<std::unique_ptr<Recorder>(std::string& error)> make;
  };
  const Case cases[] = {
      {"a full disk",
       [](std::string& error) {
         error = "write /dev/full: No space left on device";
         // On Linux /dev/full can be opened for writing, but each write to it fails for lack of
         // space.
         return std::make_unique<Recorder>(::open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
       }},
      {"a pipe whose reader has gone",
       [](std::string& error) {
         // Writing to a pipe without a reader raises SIGPIPE as well as failing with EPIPE. The
         // checks below are reached only if that signal does not end the process.
         int fds[2];
         EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
         ::close(fds[0]);
         error = "write pipe: Broken pipe";
         return std::make_unique<Recorder>(fds[1], "pipe");
       }},
      {"a file removed",
       [this](std::string& error) {
         // Writes to an unlinked file still succeed through the open descriptor, so no system
         // error would reveal the loss. The recorder has to notice the removal itself, hence a
         // message without an errno text.
         auto r = std::move(Recorder::Open(path, false)).value();
         ::unlink(path.c_str());
         error = "recording file " + path + " was removed";
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records left by the case before would add to the count of one expected below.
    TestLog().Clear();
    std::string error;
    std::unique_ptr<Recorder> r = c.make(error);

    r->Start(header("2026-12-18T04:15:18.123Z"));
    r->Answered(Recorder::Received("r1"), "a1");
    EXPECT_TRUE(r->Stopped());
    r->Answered(Recorder::Received("r2"), "a2");
    // Destroyed before the log is searched, so that a second record written during destruction
    // would be counted too.
    r.reset();

    const std::vector<web::testing::LogRecord> stopped = TestLog().Find("recording stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].level, log::Level::kError);
    EXPECT_THAT(stopped[0].fields, ElementsAre(Pair("error", error)));
  }
}

}  // namespace
}  // namespace dramlet::record
