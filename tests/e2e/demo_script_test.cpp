// scripts/demo as a newcomer runs it, on this build's binaries (DEMO_PREBUILT): the flags given
// to it join the scenario's run, --no-scenario is the one way to a session that plays nothing,
// and a recording played through it reaches the sample resource of its own run.
//
// The demo runs in a session of its own (setsid), so that a SIGINT to its process group is the
// Ctrl-C of a terminal: it reaches the client, while the peers in the background ignore it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "record/record.h"

namespace dramlet::e2e {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr auto kDemoLimit = 60s;

class DemoScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dramlet-demo-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Whatever is left of a demo that did not end: the script, its peers and the client.
    for (const auto& c : children_) {
      if (c->running()) kill(-c->pid(), SIGKILL);
    }
    children_.clear();
    std::filesystem::remove_all(dir_);
  }

  ChildProcess& startDemo(const std::vector<std::string>& args,
                          std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {"/usr/bin/setsid", "bash", DRAMLET_SOURCE_DIR "/scripts/demo"};
    argv.insert(argv.end(), args.begin(), args.end());
    env["BUILD_DIR"] = DRAMLET_BUILD_DIR;
    env["DEMO_PREBUILT"] = "1";
    children_.push_back(std::make_unique<ChildProcess>(argv, env, ""));
    EXPECT_EQ(children_.back()->startError(), "");
    return *children_.back();
  }

  bool waitForEnd(ChildProcess& demo) {
    return testing::PumpUntil(
        children_, [&] { return !demo.running(); }, kDemoLimit);
  }

  std::string dir_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

// The status codes of the answers the simulator received, as the demo's summary lists them,
// sorted.
std::vector<int64_t> answeredStatuses(const std::string& demoOut) {
  std::vector<int64_t> statuses;
  const std::size_t summary = demoOut.find("== what the simulator received");
  if (summary == std::string::npos) return statuses;
  std::size_t at = demoOut.find('\n', summary);
  while (at != std::string::npos && at + 1 < demoOut.size()) {
    const std::size_t end = demoOut.find('\n', at + 1);
    boost::system::error_code ec;
    const bj::value line = bj::parse(demoOut.substr(at + 1, end - at - 1), ec);
    if (!ec && line.is_object() && line.as_object().contains("answer")) {
      statuses.push_back(line.at("answer").at("statusCode").to_number<int64_t>());
    }
    at = end;
  }
  std::sort(statuses.begin(), statuses.end());
  return statuses;
}

// The demo's five activities: three answered 200, one 404, and the GET refused with 400.
const std::vector<int64_t> kDemoStatuses = {200, 200, 200, 400, 404};

TEST_F(DemoScriptTest, FlagsJoinTheScenarioAndItsRecordingPlaysBackThroughTheDemo) {
  const std::string recording = dir_ + "/demo.jsonl";
  ChildProcess& first = startDemo({"--record", recording});
  ASSERT_TRUE(waitForEnd(first)) << first.out() << first.err();
  EXPECT_EQ(first.exitStatus(), 0) << first.err();
  EXPECT_EQ(answeredStatuses(first.out()), kDemoStatuses) << first.out();
  Result<record::Recording> read = record::ReadRecording(recording);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read->entries.size(), 5u);
  EXPECT_TRUE(read->skipped.empty());

  // Played back, the recorded requests name the first run's resource, gone by now: they must
  // reach this run's, and be answered as before.
  ChildProcess& again = startDemo({}, {{"DEMO_SCENARIO", recording}});
  ASSERT_TRUE(waitForEnd(again)) << again.out() << again.err();
  EXPECT_EQ(again.exitStatus(), 0) << again.err();
  EXPECT_EQ(answeredStatuses(again.out()), kDemoStatuses) << again.out() << again.err();
}

TEST_F(DemoScriptTest, NoScenarioIsAnExplicitChoiceAndPlaysNothingUntilCtrlC) {
  ChildProcess& help = startDemo({"--help"});
  ASSERT_TRUE(waitForEnd(help));
  EXPECT_EQ(help.exitStatus(), 0);
  EXPECT_NE(help.out().find("scripts/demo --no-scenario [ARGS...]"), std::string::npos)
      << help.out();

  ChildProcess& demo = startDemo({"--no-scenario", "--debug"});
  ASSERT_TRUE(testing::PumpUntil(
      children_,
      [&] {
        return demo.err().find("successfully connected to simulation") != std::string::npos ||
               !demo.running();
      },
      kDemoLimit))
      << demo.out() << demo.err();
  ASSERT_TRUE(demo.running()) << demo.out() << demo.err();
  // The session stays open with nothing to do.
  EXPECT_FALSE(testing::PumpUntil(
      children_, [&] { return !demo.running(); }, 1s));
  ASSERT_EQ(kill(-demo.pid(), SIGINT), 0);
  ASSERT_TRUE(waitForEnd(demo)) << demo.out() << demo.err();
  EXPECT_EQ(demo.exitStatus(), 0) << demo.err();
  EXPECT_NE(demo.out().find("== no scenario"), std::string::npos) << demo.out();
  EXPECT_EQ(demo.err().find("running activity"), std::string::npos) << demo.err();
  EXPECT_TRUE(answeredStatuses(demo.out()).empty()) << demo.out();
  EXPECT_NE(demo.out().find("== dramlet exited with status 0"), std::string::npos) << demo.out();
}

TEST_F(DemoScriptTest, NoScenarioAndAScenarioFileAreRefusedTogether) {
  ChildProcess& demo =
      startDemo({"--no-scenario"},
                {{"DEMO_SCENARIO", DRAMLET_SOURCE_DIR "/tools/simulator/scenarios/demo.jsonl"}});
  ASSERT_TRUE(waitForEnd(demo));
  EXPECT_EQ(demo.exitStatus(), 2);
  EXPECT_EQ(demo.err(), "demo: --no-scenario and DEMO_SCENARIO cannot be used together\n");
}

}  // namespace
}  // namespace dramlet::e2e
