// --record against the local simulator and the sample resource: the demo's session kept in a
// file, an existing file refused before connecting, and a second session appended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "process.h"
#include "record/record.h"

namespace dramlet::record {
namespace {

namespace bj = boost::json;
using e2e::ProcessOptions;
using e2e::ProcessResult;
using e2e::RunProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Child = dramlet::testing::ChildProcess;

constexpr auto kStartLimit = 15s;
constexpr auto kSessionLimit = 30s;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The simulator's record lines that carry `key`.
std::vector<bj::object> simulatorLines(const std::string& out, std::string_view key) {
  std::vector<bj::object> found;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (!ec && v.is_object() && v.as_object().contains(key)) found.push_back(v.as_object());
  }
  return found;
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

  Child& start(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}) {
    children_.push_back(std::make_unique<Child>(argv, env, ""));
    EXPECT_EQ(children_.back()->startError(), "");
    return *children_.back();
  }

  bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
    return dramlet::testing::PumpUntil(children_, done, limit);
  }

  // Runs the demo scenario through the client with `clientFlags`; the client's exit status,
  // the simulator's port in `port`, its output in `simOut`.
  std::optional<int> runDemo(const std::vector<std::string>& clientFlags, int& port,
                             std::string& simOut, std::string& clientErr) {
    const std::string ready = dir_ + "/resource.port";
    std::filesystem::remove(ready);
    start({DRAMLET_SAMPLE_RESOURCE_BIN, "--ready-file", ready});
    int resource = 0;
    waitFor(
        [&] {
          std::ifstream in(ready);
          return static_cast<bool>(in >> resource);
        },
        kStartLimit);
    EXPECT_NE(resource, 0) << "the sample resource did not start";

    Child& sim = start({DRAMLET_SIMULATOR_BIN, "--ca-dir", dir_ + "/ca", "--scenario",
                        DRAMLET_DEMO_SCENARIO, "--resource-port", std::to_string(resource)});
    port = 0;
    waitFor(
        [&] {
          for (bj::object& o : simulatorLines(sim.out(), "listening")) {
            port = static_cast<int>(o.at("listening").at("port").to_number<std::int64_t>());
          }
          return port != 0 || !sim.running();
        },
        kStartLimit);
    EXPECT_NE(port, 0) << "the simulator did not start: " << sim.err();

    std::vector<std::string> argv = {DRAMLET_BINARY, "--simulator",
                                     "wss://user:pw@127.0.0.1:" + std::to_string(port) + "/p?q=1",
                                     "--token", "secret-token-1"};
    argv.insert(argv.end(), clientFlags.begin(), clientFlags.end());
    Child& client = start(argv, {{"SSL_CERT_FILE", dir_ + "/ca/ca.pem"}});
    waitFor([&] { return !client.running(); }, kSessionLimit);
    waitFor([&] { return !sim.running(); }, kStartLimit);
    simOut = sim.out();
    clientErr = client.err();
    return client.exitStatus();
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
  const std::vector<bj::object> answers = simulatorLines(simOut, "answer");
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
