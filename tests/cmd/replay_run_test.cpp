/*
 * Runs the replay command end to end: a test writes a recording file, starts a local server that
 * gives today's answers, and calls RunReplay. It then checks the exit status, both output streams
 * and, where asked for, the JSON report. The fixture supplies the temporary directory, the JSON
 * for recorded requests and answers, and the capture of output. Recorded requests carry a port, so
 * a server or closed port has to be chosen before the recording is written.
 */
#include "cmd/replay_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "record/record.h"
#include "replay/replay.h"
#include "test_server.h"

namespace dramlet::cmd {
namespace {

using dramlet::testing::ReceivedRequest;
using dramlet::testing::Reply;
using dramlet::testing::TestServer;
using replay::Play;

// A directory of its own for each test, removed after it.
class ReplayRunTest : public ::testing::Test {
 protected:
  ReplayRunTest() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dramlet-replay-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the directory, which is why it is
    // given the string's writable buffer.
    dir_ = ::mkdtemp(pattern.data());
  }
  ~ReplayRunTest() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  // Joined without escaping, so the arguments must not contain quotes or backslashes. The body is
  // always {"n":1}, which the echo test below relies on.
  static std::string request(const std::string& id, const std::string& verb,
                             const std::string& path, int port) {
    return R"({"id":")" + id + R"(","verb":")" + verb + R"(","path":")" + path + R"(","port":)" +
           std::to_string(port) + R"(,"body":{"n":1}})";
  }
  // The recorded body is a JSON string inside JSON, even when its content is JSON itself.
  // AppendString escapes it, so bodies with quotes can be passed as they are; the id is not
  // escaped.
  static std::string answer(const std::string& id, int status, const std::string& body) {
    std::string out =
        R"({"id":")" + id + R"(","statusCode":)" + std::to_string(status) + R"(,"body":)";
    json::AppendString(out, body, json::Mode::kHtmlSafe);
    return out + "}";
  }

  std::string writeRecording(const std::vector<record::Entry>& entries,
                             const std::string& tail = "") {
    std::string text;
    record::AppendHeaderLine(text, {1, "test", "127.0.0.1:1", "2026-12-18T04:15:18.000Z"});
    for (const record::Entry& e : entries) record::AppendEntryLine(text, e);
    text += tail;
    const std::string file = path("session.jsonl");
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  struct Printed {
    std::string out;
    std::string err;
    // Starts at -1 so that a status that was never set is not mistaken for an exit code.
    int status = -1;
  };
  // The output callbacks append to p by reference, so text printed in several pieces arrives
  // joined, with the two streams kept apart.
  static Printed run(const options::GlobalOptions& o) {
    Printed p;
    p.status = RunReplay(o, {[&](std::string_view s) { p.out += s; },
                             [&](std::string_view s) { p.err += s; }, false});
    return p;
  }

  std::string dir_;
};

// Every verdict in one recording: answers that match (one only once a field is left out), one
// whose JSON body changed, one whose status changed, one the local call could not make, the
// 400 for a verb other than POST, a request that does not decode, a blank line and a last line
// cut short.
TEST_F(ReplayRunTest, TellsEachVerdictAndExitsWithOne) {
  // Today's answers differ from the recorded ones on purpose: /same changes only key order and
  // spacing, /stamp changes a field that is ignored, /changed has another total, and any other
  // path is a 404.
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/same") return Reply(200, R"({ "b":[1,2], "a":"x" })");
    if (r.target == "/stamp") return Reply(200, R"({"at":"now","a":1})");
    if (r.target == "/changed") return Reply(200, R"({"a":{"total":13}})");
    return Reply(404, "no such page");
  });
  const int port = server.Port();
  const int closed = dramlet::testing::ClosedPort();
  const std::string t = "2026-12-18T04:15:19.000Z";
  options::GlobalOptions o;
  o.Replay = writeRecording(
      {
          {t, 1, request("s1", "POST", "/same", port), answer("s1", 200, R"({"a":"x","b":[1,2]})")},
          {t, 1, request("s2", "POST", "/stamp", port),
           answer("s2", 200, R"({"a":1,"at":"then"})")},
          {t, 1, request("d1", "POST", "/changed", port),
           answer("d1", 200, R"({"a":{"total":12}})")},
          {t, 1, request("d2", "POST", "/gone", port), answer("d2", 200, "fine")},
          {t, 1, request("f1", "POST", "/x", closed), answer("f1", 200, "ok")},
          {t, 1, request("v1", "GET", "/x", port),
           answer("v1", 400, R"(un-supported activity request verb "GET")")},
          {t, 1, R"({"id":7})", answer("bad", 200, "")},
      },
      "\n{\"receivedAt\":\"cut in the mid");
  // Leaves out the field at /at, so s2 counts as the same although "then" has become "now".
  o.ReplayIgnore = {"/at"};
  o.ReplayReport = path("report.json");
  // One activity at a time keeps the order of the output lines fixed, and the report below must
  // show a concurrency of 1.
  o.ReplaySequential = true;

  const Printed p = run(o);
  EXPECT_EQ(p.status, kReplaySomeDiffer);
  const std::string failure = "Post \"http://localhost:" + std::to_string(closed) +
                              "/x\": dial tcp localhost:" + std::to_string(closed) +
                              ": connection refused";
  // The text is cut at the last "replayed", where the summary starts. The lines before it name
  // only activities that did not match; s1, s2 and v1 pass silently.
  EXPECT_EQ(p.out.substr(0, p.out.rfind("replayed")),
            "different: id \"d1\", /a/total: recorded 12, now 13\n"
            "different: id \"d2\", status: recorded 200, now 404\n"
            "failed: id \"f1\": " +
                failure + "\n");
  const std::string summary = p.out.substr(p.out.rfind("replayed"));
  // The summary is compared in two pieces, leaving out what stands between " in " and the colon.
  EXPECT_EQ(summary.substr(0, summary.find(" in ")), "replayed 6 activities");
  EXPECT_EQ(summary.substr(summary.find(':')),
            ": 3 same, 2 different, 1 failed, 2 lines skipped\n");
  EXPECT_EQ(p.err,
            "line 8 skipped: request: json: cannot unmarshal number 7 into field "
            "web.simulatorRequest.id of type string\n"
            "line 10 skipped: the line is cut short\n");

  // The report is parsed and not compared as text, so its layout may change without breaking the
  // test. Its numbers are read as doubles, hence 3.0 and 1.0.
  std::ifstream in(o.ReplayReport);
  std::stringstream text;
  text << in.rdbuf();
  auto report = json::ReadValue(text.str());
  ASSERT_TRUE(report.ok()) << text.str();
  const auto& top = std::get<json::Object>(report->get());
  EXPECT_EQ(top.at("same"), json::Value(3.0));
  EXPECT_EQ(top.at("concurrency"), json::Value(1.0));
  const auto& activities = std::get<json::Array>(top.at("activities").get());
  // Fatal, because the fixed indexes below need all six. Activities keep the order of the
  // recording, which puts d1 at index 2 and f1 at index 4.
  ASSERT_EQ(activities.size(), 6u);
  const auto& d1 = std::get<json::Object>(activities[2].get());
  EXPECT_EQ(d1.at("id"), json::Value(std::string("d1")));
  EXPECT_EQ(d1.at("verdict"), json::Value(std::string("different")));
  // Both sides of the difference are strings, "12" and "13", although the compared values are
  // numbers.
  EXPECT_EQ(d1.at("difference"), json::Value(json::Object{{"path", std::string("/a/total")},
                                                          {"recorded", std::string("12")},
                                                          {"now", std::string("13")}}));
  const auto& f1 = std::get<json::Object>(activities[4].get());
  EXPECT_EQ(f1.at("verdict"), json::Value(std::string("failed")));
  // A local call that cannot be made is reported with status 500, and its verdict is "failed", not
  // "different".
  EXPECT_EQ(f1.at("nowStatus"), json::Value(500.0));
  EXPECT_EQ(f1.at("failure"), json::Value(failure));
}

// The same recording played at the recorded concurrency, under --port: every answer the same.
TEST_F(ReplayRunTest, AllSameExitsWithZeroAndKeepsThePortRule) {
  // Echoes the request body {"n":1}, while the recording holds {"n":1.0}. The two must compare
  // equal as numbers, though not as text.
  TestServer server([](const ReceivedRequest& r) { return Reply(200, r.body); });
  // The recorded port has no listener, so the activities can succeed only if o.Port takes its
  // place.
  const int stalePort = dramlet::testing::ClosedPort();
  std::vector<record::Entry> entries;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "a" + std::to_string(i);
    // Three at a time in the recording: 0-2 overlap, then 3-5.
    const std::string at = i < 3 ? "2026-12-18T04:15:19.000Z" : "2026-12-18T04:15:20.000Z";
    entries.push_back(
        {at, 500, request(id, "POST", "/echo", stalePort), answer(id, 200, R"({"n":1.0})")});
  }
  options::GlobalOptions o;
  o.Replay = writeRecording(entries);
  o.Port = server.Port();

  const Printed p = run(o);
  EXPECT_EQ(p.status, kReplayAllSame) << p.out << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out.substr(0, p.out.find(" in ")), "replayed 6 activities");
  EXPECT_EQ(p.out.substr(p.out.find(':')), ": 6 same, 0 different, 0 failed\n");
  // Counted before Play is called below, while run is the only thing that has used the server.
  EXPECT_EQ(server.Requests().size(), 6u);

  // The printed output is not checked for the concurrency, so the recording is read again and
  // given to Play directly. Three is the size of each overlapping group; six would mean the two
  // groups had been merged.
  const auto recording = record::ReadRecording(o.Replay);
  ASSERT_TRUE(recording.ok());
  EXPECT_EQ(Play(*recording, o).concurrency, 3u);
}

TEST_F(ReplayRunTest, UnreadableFilesExitWithTwo) {
  const std::string notRecording = path("notes.txt");
  std::ofstream(notRecording) << "hello\n";
  const std::string emptyFile = path("empty");
  std::ofstream(emptyFile) << "";
  const std::string future = path("future.jsonl");
  std::ofstream(future) << R"({"recording":"dramlet-session","formatVersion":99,)"
                        << R"("clientVersion":"x","simulator":"h:1","startedAt":"x"})"
                        << "\n";
  // Four ways to be unreadable: no file, a first line that is not a header, no lines at all, and a
  // header with format version 99. Each must leave standard output empty; for the error only the
  // prefix is compared.
  for (const std::string& file : {path("missing"), notRecording, emptyFile, future}) {
    SCOPED_TRACE(file);
    options::GlobalOptions o;
    o.Replay = file;
    const Printed p = run(o);
    EXPECT_EQ(p.status, kReplayUnreadable);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err.substr(0, 7), "Error: ");
  }

  // Here the recording is readable, with a header and no entries, but the report's directory does
  // not exist. The exit status is the same as for an unreadable recording, so the message is what
  // tells the two apart.
  options::GlobalOptions o;
  o.Replay = writeRecording({});
  o.ReplayReport = path("no-such-dir/report.json");
  const Printed p = run(o);
  EXPECT_EQ(p.status, kReplayUnreadable);
  EXPECT_EQ(p.err, "Error: cannot write the replay report " + o.ReplayReport + "\n");
}

}  // namespace
}  // namespace dramlet::cmd
