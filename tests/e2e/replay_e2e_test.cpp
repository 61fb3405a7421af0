// Runs the built dramlet binary with --replay against the sample resource of tools/, a child
// process on 127.0.0.1 with a free port. Every wait is bounded; the resource is killed when
// its test ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "json/json.h"
#include "process.h"
#include "record/record.h"

namespace {

using namespace std::chrono_literals;
using dramlet::e2e::ProcessOptions;
using dramlet::e2e::ProcessResult;
using dramlet::e2e::RunProcess;

// One activity of the recordings: the request message and the answer the sample resource gave.
struct Activity {
  std::string id;
  std::string path;
  std::string body;  // the request's JSON body
  int status;
};

// The sample resource answers with an echo of the method, the path and the body.
std::string echo(const Activity& a) {
  return R"({"method":"POST","path":")" + a.path + R"(","body":)" + a.body + "}";
}

const std::vector<Activity> kActivities = {
    {"order-1", "/orders", R"({"item":"tea","quantity":2})", 200},
    {"missing-1", "/status/404", "{}", 404},
    {"gzip-1", "/gzip/ok/orders", R"({"item":"coffee","note":"caf\u00e9"})", 200},
    {"slow-1", "/slow/200/orders", R"({"item":"cake"})", 200},
};

class ReplayE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dramlet-replay-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string ready = dir_ + "/resource.port";
    children_.push_back(std::make_unique<dramlet::testing::ChildProcess>(
        std::vector<std::string>{DRAMLET_SAMPLE_RESOURCE_BIN, "--ready-file", ready},
        std::map<std::string, std::string>{}, ""));
    ASSERT_EQ(children_.back()->startError(), "");
    dramlet::testing::PumpUntil(
        children_,
        [&] {
          std::ifstream in(ready);
          return static_cast<bool>(in >> port_);
        },
        15s);
    ASSERT_NE(port_, 0) << "the sample resource did not start";
  }
  void TearDown() override {
    children_.clear();
    std::filesystem::remove_all(dir_);
  }

  // A recording of kActivities, all in flight at once, with `answerOf` giving each answer
  // message's body text.
  std::string recording(const std::function<std::string(const Activity&)>& answerOf) const {
    std::string text;
    dramlet::record::AppendHeaderLine(
        text, {1, "0.0.0-dev", "127.0.0.1:8443", "2026-12-18T04:15:18.000Z"});
    for (const Activity& a : kActivities) {
      // Port 1 was the resource's port when recorded; --port moves it.
      const std::string request = R"({"id":")" + a.id + R"(","verb":"POST","path":")" + a.path +
                                  R"(","port":1,"body":)" + a.body + "}";
      std::string answer =
          R"({"id":")" + a.id + R"(","statusCode":)" + std::to_string(a.status) + R"(,"body":)";
      dramlet::json::AppendString(answer, answerOf(a), dramlet::json::Mode::kHtmlSafe);
      answer += "}";
      dramlet::record::AppendEntryLine(text, {"2026-12-18T04:15:19.000Z", 5, request, answer});
    }
    return text;
  }

  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  ProcessResult replay(const std::string& file, std::vector<std::string> extra = {}) const {
    ProcessOptions options;
    options.Args = {"--replay", file, "--port", std::to_string(port_)};
    options.Args.insert(options.Args.end(), extra.begin(), extra.end());
    options.Timeout = 20s;
    return RunProcess(DRAMLET_BINARY, options);
  }

  std::string dir_;
  int port_ = 0;
  std::vector<std::unique_ptr<dramlet::testing::ChildProcess>> children_;  // the resource
};

// The summary's counts, without the time taken.
std::string counts(const std::string& out) {
  const std::size_t summary = out.rfind("replayed ");
  if (summary == std::string::npos) return "(no summary) " + out;
  const std::string line = out.substr(summary);
  return line.substr(0, line.find(" in ")) + line.substr(line.find(':'));
}

TEST_F(ReplayE2eTest, ReplaysUnchangedAndFindsTheChangedAnswer) {
  const std::string same = write("same.jsonl", recording(echo));
  ProcessResult r = replay(same);
  EXPECT_EQ(r.ExitStatus, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(counts(r.Stdout), "replayed 4 activities: 4 same, 0 different, 0 failed\n");
  EXPECT_EQ(r.Stderr, "");  // no token prompt, no controller, no progress off a terminal

  // Recorded while the resource answered one activity otherwise than it does now.
  const std::string changed =
      write("changed.jsonl", recording([](const Activity& a) {
              if (a.id != "order-1") return echo(a);
              return std::string(
                  R"({"method":"POST","path":"/orders","body":{"item":"tea","quantity":3}})");
            }));
  const std::string report = dir_ + "/report.json";
  r = replay(changed, {"--replay-sequential", "--replay-report", report});
  EXPECT_EQ(r.ExitStatus, 1) << r.Stderr;
  EXPECT_EQ(r.Stdout.substr(0, r.Stdout.find("replayed ")),
            "different: id \"order-1\", /body/quantity: recorded 3, now 2\n");
  EXPECT_EQ(counts(r.Stdout), "replayed 4 activities: 3 same, 1 different, 0 failed\n");
  EXPECT_TRUE(std::filesystem::file_size(report) > 0);

  // Left out, the changed member no longer counts.
  r = replay(changed, {"--replay-ignore", "/body/quantity"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Stdout << r.Stderr;
}

TEST_F(ReplayE2eTest, ARecordingCutInALineSkipsThatLine) {
  std::string text = recording(echo);
  text.resize(text.size() - 30);  // as a crash leaves it: the last line cut short
  ProcessResult r = replay(write("cut.jsonl", text));
  EXPECT_EQ(r.ExitStatus, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(r.Stderr, "line 5 skipped: the line is cut short\n");
  EXPECT_EQ(counts(r.Stdout),
            "replayed 3 activities: 3 same, 0 different, 0 failed, 1 line skipped\n");
}

TEST_F(ReplayE2eTest, RefusesWhatIsNotARecording) {
  const struct {
    const char* name;
    std::string file;
    std::string err;
  } cases[] = {
      {"missing", dir_ + "/none.jsonl",
       "Error: open " + dir_ + "/none.jsonl: No such file or directory\n"},
      {"a scenario",
       write("scenario.jsonl", R"({"request":{"id":"a"}})"
                               "\n"),
       "Error: not a dramlet session recording\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = replay(c.file);
    EXPECT_EQ(r.ExitStatus, 2);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, c.err);
  }
}

}  // namespace
