// --replay of a real recorded session: the demo scenario is recorded once through the
// simulator tool, the client and the sample resource, then replayed by the built binary
// against the sample resource as it was, against one that answers one activity otherwise, and
// cut short. Every child is on 127.0.0.1 with a free port, every wait bounded, and the
// temporary directory removed at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "demo_session.h"
#include "process.h"
#include "record/record.h"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using dramlet::e2e::DemoRun;
using dramlet::e2e::ProcessOptions;
using dramlet::e2e::ProcessResult;
using dramlet::e2e::RunProcess;
using Children = std::vector<std::unique_ptr<dramlet::testing::ChildProcess>>;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The summary's counts, without the time taken.
std::string counts(const std::string& out) {
  const std::size_t summary = out.rfind("replayed ");
  if (summary == std::string::npos) return "(no summary) " + out;
  const std::string line = out.substr(summary);
  return line.substr(0, line.find(" in ")) + line.substr(line.find(':'));
}

// What comes before the summary: the different and failed lines.
std::string findings(const std::string& out) { return out.substr(0, out.rfind("replayed ")); }

class ReplayE2eTest : public ::testing::Test {
 protected:
  // The demo takes a few seconds: it is recorded once, and the resource that answered it stays
  // up for every test.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/dramlet-replay-e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = new std::string(pattern);
    children_ = new Children;
    recording_ = new std::string(*dir_ + "/demo.jsonl");
    demo_ = new DemoRun(dramlet::e2e::RunDemo(*dir_, {"--record", *recording_}, *children_));
  }
  static void TearDownTestSuite() {
    delete children_;
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete dir_;
    delete recording_;
    delete demo_;
    children_ = nullptr;
    dir_ = recording_ = nullptr;
    demo_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(demo_, nullptr) << "no temporary directory";
    ASSERT_EQ(demo_->problem, "");
    ASSERT_EQ(demo_->clientExit, 0) << demo_->clientErr;
    ASSERT_EQ(dramlet::e2e::SimulatorLines(demo_->simulatorOut, "answer").size(), 5u)
        << demo_->simulatorOut;
  }

  static std::string write(const std::string& name, const std::string& text) {
    const std::string path = *dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static ProcessResult replay(const std::string& file, std::vector<std::string> extra = {}) {
    ProcessOptions options;
    options.Args = {"--replay", file};
    options.Args.insert(options.Args.end(), extra.begin(), extra.end());
    options.Timeout = 20s;
    return RunProcess(DRAMLET_BINARY, options);
  }

  static inline std::string* dir_ = nullptr;
  static inline std::string* recording_ = nullptr;
  static inline Children* children_ = nullptr;
  static inline DemoRun* demo_ = nullptr;
};

TEST_F(ReplayE2eTest, TheRecordedSessionReplaysTheSame) {
  // No --port: each request goes to the port it named when recorded, the resource still up.
  const ProcessResult r = replay(*recording_);
  EXPECT_EQ(r.ExitStatus, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(findings(r.Stdout), "");
  EXPECT_EQ(counts(r.Stdout), "replayed 5 activities: 5 same, 0 different, 0 failed\n");
  EXPECT_EQ(r.Stderr, "");  // no token prompt, no controller, no progress off a terminal
}

TEST_F(ReplayE2eTest, AResourceThatAnswersOneActivityOtherwiseIsFound) {
  Children changed;
  const int port = dramlet::e2e::StartSampleResource(*dir_, {"--vary", "/orders"}, changed);
  ASSERT_NE(port, 0) << "the changed resource did not start";

  const std::string report = *dir_ + "/report.json";
  ProcessResult r = replay(*recording_, {"--port", std::to_string(port), "--replay-sequential",
                                         "--replay-report", report});
  EXPECT_EQ(r.ExitStatus, 1) << r.Stdout << r.Stderr;
  EXPECT_EQ(findings(r.Stdout),
            "different: id \"order-1\", /varied: recorded (absent), now true\n");
  EXPECT_EQ(counts(r.Stdout), "replayed 5 activities: 4 same, 1 different, 0 failed\n");
  EXPECT_EQ(r.Stderr, "");

  // The report names the same activity, beside the line it was recorded on.
  boost::system::error_code ec;
  const bj::value written = bj::parse(readFile(report), ec);
  ASSERT_FALSE(ec) << readFile(report);
  EXPECT_EQ(written.at("different"), 1);
  int differentAt = 0;
  for (const bj::value& a : written.at("activities").as_array()) {
    if (a.at("verdict") != "same") {
      EXPECT_EQ(a.at("id"), "order-1");
      differentAt = static_cast<int>(a.at("line").to_number<int64_t>());
    }
  }
  dramlet::Result<dramlet::record::Recording> rec = dramlet::record::ReadRecording(*recording_);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  bool found = false;
  for (const dramlet::record::Entry& e : rec->entries) {
    found = found || (e.line == static_cast<std::size_t>(differentAt) &&
                      bj::parse(e.request).at("id") == "order-1");
  }
  EXPECT_TRUE(found) << "line " << differentAt;

  // Left out, the changed member no longer counts.
  r = replay(*recording_, {"--port", std::to_string(port), "--replay-ignore", "/varied"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(counts(r.Stdout), "replayed 5 activities: 5 same, 0 different, 0 failed\n");
}

// A last line cut short is what a crash leaves: a note, and the status of the answers. A line
// broken in the middle means the file is damaged: the rest is replayed, and the status is 1.
TEST_F(ReplayE2eTest, ALineCutShortIsNamedAndSkippedAndTheRestReplayed) {
  const std::string text = readFile(*recording_);
  ASSERT_EQ(text.back(), '\n');
  std::vector<std::size_t> ends;  // where each line's newline is
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ends.push_back(at);
  }
  ASSERT_EQ(ends.size(), 6u) << "a header and five entries";
  const auto lineStart = [&](std::size_t number) { return ends[number - 2] + 1; };
  const auto lineMiddle = [&](std::size_t number) {
    return (lineStart(number) + ends[number - 1]) / 2;
  };

  const struct {
    const char* name;
    std::string text;
    std::string err;  // the whole of standard error, or its start when `errPrefix`
    bool errPrefix;
    int status;
    std::string summary;
  } cases[] = {
      // As a crash leaves it: the last line stops in its middle, without its newline.
      {"the last line", text.substr(0, lineMiddle(6)), "line 6 skipped: the line is cut short\n",
       false, 0, "replayed 4 activities: 4 same, 0 different, 0 failed, 1 line skipped\n"},
      // A line that lost its end, with whole lines after it.
      {"a line in the middle", text.substr(0, lineMiddle(3)) + text.substr(ends[2]),
       "line 3 skipped: ", true, 1,
       "replayed 4 activities: 4 same, 0 different, 0 failed, 1 line skipped; the recording is "
       "damaged\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = replay(write("cut.jsonl", c.text));
    EXPECT_EQ(r.ExitStatus, c.status) << r.Stdout << r.Stderr;
    if (c.errPrefix) {
      EXPECT_EQ(r.Stderr.rfind(c.err, 0), 0u) << r.Stderr;
      EXPECT_EQ(r.Stderr.find('\n'), r.Stderr.size() - 1) << "one line: " << r.Stderr;
    } else {
      EXPECT_EQ(r.Stderr, c.err);
    }
    EXPECT_EQ(counts(r.Stdout), c.summary);
  }
}

TEST_F(ReplayE2eTest, RefusesWhatIsNotARecording) {
  const struct {
    const char* name;
    std::string file;
    std::string err;
  } cases[] = {
      {"missing", *dir_ + "/none.jsonl",
       "Error: open " + *dir_ + "/none.jsonl: No such file or directory\n"},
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
