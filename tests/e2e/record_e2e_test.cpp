// --record against the local simulator and the sample resource: the demo's session kept in a
// file, an existing file refused before connecting, and a second session appended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "demo_session.h"
#include "process.h"
#include "record/record.h"

namespace dramlet::record {
namespace {

namespace bj = boost::json;
using e2e::DemoRun;
using e2e::ProcessOptions;
using e2e::ProcessResult;
using e2e::RunDemo;
using e2e::RunProcess;
using e2e::SimulatorLines;
using Child = dramlet::testing::ChildProcess;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class RecordE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dramlet-record-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/session.jsonl";
  }
  void TearDown() override {
    children_.clear();
    std::filesystem::remove_all(dir_);
  }

  // Runs the demo scenario through the client with `clientFlags`; the client's exit status,
  // the simulator's port in `port`, its output in `simOut`.
  std::optional<int> runDemo(const std::vector<std::string>& clientFlags, int& port,
                             std::string& simOut, std::string& clientErr) {
    DemoRun run = RunDemo(dir_, clientFlags, children_);
    EXPECT_EQ(run.problem, "");
    port = run.simulatorPort;
    simOut = run.simulatorOut;
    clientErr = run.clientErr;
    return run.clientExit;
  }

  std::string dir_;
  std::string file_;
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(RecordE2eTest, TheDemoSessionIsKeptWholeAndPrivate) {
  int port = 0;
  std::string simOut, clientErr;
  ASSERT_EQ(runDemo({"--record", file_}, port, simOut, clientErr), 0) << clientErr;

  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = readFile(file_);
  EXPECT_EQ(text.find("secret-token-1"), std::string::npos) << "the token is never recorded";
  EXPECT_EQ(text.find("pw@"), std::string::npos) << "nor the user information";

  Result<Recording> rec = ParseRecording(text);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_TRUE(rec->skipped.empty());
  EXPECT_EQ(rec->header.formatVersion, 1);
  EXPECT_EQ(rec->header.simulator, "127.0.0.1:" + std::to_string(port));
  ProcessOptions version;
  version.Args = {"--version"};
  const ProcessResult v = RunProcess(DRAMLET_BINARY, version);
  EXPECT_NE(v.Stdout.find(rec->header.clientVersion), std::string::npos) << v.Stdout;
  EXPECT_FALSE(rec->header.clientVersion.empty());
  ASSERT_TRUE(ParseTime(rec->header.startedAt).ok()) << rec->header.startedAt;

  // One entry per answer, in the order the simulator received them, each the exact message
  // beside the request it answers.
  const std::vector<bj::object> answers = SimulatorLines(simOut, "answer");
  ASSERT_EQ(answers.size(), 5u) << simOut;
  ASSERT_EQ(rec->entries.size(), answers.size());
  const auto startedAt = *ParseTime(rec->header.startedAt);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    const Entry& e = rec->entries[i];
    const bj::value answer = bj::parse(e.answer);
    EXPECT_EQ(answer, answers[i].at("answer"));
    const bj::value request = bj::parse(e.request);
    EXPECT_EQ(request.at("id"), answer.at("id"));
    Result<std::chrono::system_clock::time_point> at = ParseTime(e.receivedAt);
    ASSERT_TRUE(at.ok()) << e.receivedAt;
    EXPECT_GE(*at, startedAt);
    EXPECT_GE(e.durationMs, 0);
  }
  EXPECT_EQ(bj::parse(rec->entries.back().answer).at("id"), "slow-1");
  EXPECT_GE(rec->entries.back().durationMs, 1500) << "the slow activity takes 1.5 s";
  EXPECT_EQ(clientErr.find("recording stopped"), std::string::npos) << clientErr;

  // The same file again is refused before any connection: the simulator's port is closed by
  // now, and the error is the file's.
  ProcessOptions again;
  again.Args = {
      "--simulator", "wss://127.0.0.1:" + std::to_string(port), "--token", "t", "--record", file_};
  const ProcessResult refused = RunProcess(DRAMLET_BINARY, again);
  EXPECT_EQ(refused.ExitStatus, 1);
  EXPECT_NE(refused.Stderr.find("Error: recording file " + file_ +
                                " already exists (--record-append adds to it)\n"),
            std::string::npos)
      << refused.Stderr;
  EXPECT_EQ(readFile(file_), text) << "the file refused is left as it was";

  // A directory is said to be one, not to exist.
  again.Args.back() = dir_;
  const ProcessResult folder = RunProcess(DRAMLET_BINARY, again);
  EXPECT_EQ(folder.ExitStatus, 1);
  EXPECT_NE(folder.Stderr.find("Error: open " + dir_ + ": Is a directory\n"), std::string::npos)
      << folder.Stderr;
}

TEST_F(RecordE2eTest, AppendingKeepsEachSessionBehindItsHeader) {
  int port = 0;
  std::string simOut, clientErr;
  ASSERT_EQ(runDemo({"--record", file_}, port, simOut, clientErr), 0) << clientErr;
  children_.clear();
  ASSERT_EQ(runDemo({"--record", file_, "--record-append"}, port, simOut, clientErr), 0)
      << clientErr;

  Result<Recording> rec = ReadRecording(file_);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  ASSERT_EQ(rec->sessions.size(), 2u);
  EXPECT_EQ(rec->sessions[1].firstEntry, 5u);
  EXPECT_EQ(rec->sessions[1].header.simulator, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(rec->entries.size(), 10u);
  EXPECT_TRUE(rec->skipped.empty());

  // A session that never connects leaves an appended file as it was.
  const std::string before = readFile(file_);
  ProcessOptions unreachable;
  unreachable.Args = {"--simulator",    "wss://127.0.0.1:" + std::to_string(port),
                      "--token",        "t",
                      "--record",       file_,
                      "--record-append"};
  EXPECT_EQ(RunProcess(DRAMLET_BINARY, unreachable).ExitStatus, 1);
  EXPECT_EQ(readFile(file_), before);
  // And a new file made for it is removed again.
  unreachable.Args = {"--simulator", "wss://127.0.0.1:" + std::to_string(port),
                      "--token",     "t",
                      "--record",    dir_ + "/never.jsonl"};
  EXPECT_EQ(RunProcess(DRAMLET_BINARY, unreachable).ExitStatus, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/never.jsonl"));
}

}  // namespace
}  // namespace dramlet::record
