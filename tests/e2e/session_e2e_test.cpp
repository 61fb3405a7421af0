// Runs the built dramlet binary against the local simulator and the sample resource, each a
// child process on 127.0.0.1 with a free port. Every wait is bounded; every child is killed
// when its test ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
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
#include "test_server.h"
#include "usage_text.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = 15s;  // generous: the machine running the suite may be busy
constexpr auto kSessionLimit = 20s;

using dramlet::e2e::kUsage;

using Child = dramlet::testing::ChildProcess;

// The lines of `text` that look like records with the given level and message.
std::vector<std::string> recordLines(const std::string& text, const std::string& level,
                                     const std::string& message) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  const std::string middle = "\t" + level + "\t";
  while (std::getline(in, line)) {
    size_t at = line.find(middle);
    if (at == std::string::npos) continue;
    // time, level, caller, message[, fields]
    size_t callerEnd = line.find('\t', at + middle.size());
    if (callerEnd == std::string::npos) continue;
    std::string rest = line.substr(callerEnd + 1);
    if (rest == message || rest.starts_with(message + "\t")) found.push_back(line);
  }
  return found;
}

// The fields text of the first record with that level and message, or "(none)".
std::string fieldsOf(const std::string& text, const std::string& level,
                     const std::string& message) {
  std::vector<std::string> lines = recordLines(text, level, message);
  if (lines.empty()) return "(no such record)";
  size_t at = lines[0].find("\t" + message);
  std::string rest = lines[0].substr(at + 1 + message.size());
  return rest.empty() ? "" : rest.substr(1);
}

// The simulator's record, one parsed JSON object per line.
std::vector<json::object> simulatorRecord(const std::string& out) {
  std::vector<json::object> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (!ec && v.is_object()) lines.push_back(v.as_object());
  }
  return lines;
}

std::vector<json::object> entries(const std::string& out, std::string_view key) {
  std::vector<json::object> found;
  for (json::object& o : simulatorRecord(out)) {
    if (o.contains(key)) found.push_back(o);
  }
  return found;
}

class SessionE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dramlet-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    children_.clear();
    std::filesystem::remove_all(dir_);
  }

  Child& start(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
    children_.push_back(std::make_unique<Child>(argv, env, input));
    EXPECT_EQ(children_.back()->startError(), "");
    return *children_.back();
  }

  // Pumps every child's output until `done()` holds or `limit` passes.
  bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
    return dramlet::testing::PumpUntil(children_, done, limit);
  }

  std::optional<int> waitExit(Child& c, Clock::duration limit) {
    waitFor([&c] { return !c.running(); }, limit);
    return c.exitStatus();
  }

  // Starts the sample resource and returns its port (0 on failure).
  int startResource() {
    std::string ready = dir_ + "/resource.port";
    start({DRAMLET_SAMPLE_RESOURCE_BIN, "--ready-file", ready});
    int port = 0;
    waitFor(
        [&] {
          std::ifstream in(ready);
          return static_cast<bool>(in >> port);
        },
        kStartLimit);
    EXPECT_NE(port, 0) << "the sample resource did not start";
    return port;
  }

  // Starts the simulator with a scenario (one step a line) and extra flags; returns it once it
  // listens, its port in `port`.
  Child& startSimulator(const std::vector<std::string>& scenario, int resourcePort, int& port,
                        const std::vector<std::string>& flags = {}) {
    std::string file = dir_ + "/scenario.jsonl";
    {
      std::ofstream out(file);
      for (const std::string& step : scenario) out << step << "\n";
    }
    std::vector<std::string> argv = {DRAMLET_SIMULATOR_BIN, "--ca-dir", dir_ + "/ca", "--scenario",
                                     file};
    if (resourcePort != 0) {
      argv.push_back("--resource-port");
      argv.push_back(std::to_string(resourcePort));
    }
    argv.insert(argv.end(), flags.begin(), flags.end());
    Child& sim = start(argv);
    port = 0;
    waitFor(
        [&] {
          for (json::object& o : entries(sim.out(), "listening")) {
            port = static_cast<int>(o.at("listening").at("port").to_number<int64_t>());
          }
          return port != 0 || !sim.running();
        },
        kStartLimit);
    EXPECT_NE(port, 0) << "the simulator did not start: " << sim.err();
    return sim;
  }

  std::map<std::string, std::string> clientEnv() const {
    return {{"SSL_CERT_FILE", dir_ + "/ca/ca.pem"}};
  }

  Child& startClient(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {DRAMLET_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return start(argv, clientEnv(), input);
  }

  std::string dir_;
  std::vector<std::unique_ptr<Child>> children_;
};

std::string request(const std::string& id, const std::string& path,
                    const std::string& body = "{}") {
  return R"({"request":{"id":")" + id + R"(","verb":"POST","port":"$RESOURCE","path":")" + path +
         R"(","body":)" + body + "}}";
}

// A whole session: requests run side by side, answers come back in the order in which they
// finish, a message that does not decode is skipped, and the simulator's close ends the run.
TEST_F(SessionE2eTest, ActivitiesAreAnsweredInCompletionOrder) {
  int resource = startResource();
  int port = 0;
  Child& sim = startSimulator(
      {
          R"({"raw":"not json"})",
          request("slow", "/slow/800/orders", R"({"b":1,"a":"<&>"})"),
          request("missing", "/status/404"),
          request("quick", "/orders", R"({"item":"tea"})"),
          R"({"request":{"id":"get","verb":"GET","port":"$RESOURCE","path":"/orders"}})",
          R"({"wait_answers":4,"timeout_ms":15000})",
          R"({"close":1000,"reason":"done"})",
      },
      resource, port);
  ASSERT_NE(port, 0);

  Child& client =
      startClient({"--simulator", "wss://127.0.0.1:" + std::to_string(port), "--token", "t-1"});
  EXPECT_EQ(waitExit(client, kSessionLimit), 0) << client.err();
  waitFor([&] { return !sim.running(); }, kStartLimit);

  std::vector<json::object> answers = entries(sim.out(), "answer");
  ASSERT_EQ(answers.size(), 4u) << sim.out();
  std::map<std::string, json::object> byId;
  std::vector<std::string> order;
  for (json::object& a : answers) {
    const json::object& msg = a.at("answer").as_object();
    ASSERT_EQ(msg.size(), 3u) << json::serialize(msg);
    std::string id(msg.at("id").as_string());
    order.push_back(id);
    byId[id] = msg;
  }
  // The slow activity was asked for first and finishes last.
  EXPECT_EQ(order.back(), "slow");

  EXPECT_EQ(byId["missing"].at("statusCode"), 404);
  EXPECT_EQ(byId["quick"].at("statusCode"), 200);
  EXPECT_EQ(byId["get"].at("statusCode"), 400);
  EXPECT_EQ(byId["get"].at("body"), R"(un-supported activity request verb "GET")");
  // The resource echoes what reached it: a POST of the request's body.
  EXPECT_EQ(json::parse(byId["quick"].at("body").as_string()),
            json::parse(R"({"method":"POST","path":"/orders","body":{"item":"tea"}})"));
  EXPECT_EQ(json::parse(byId["slow"].at("body").as_string()),
            json::parse(R"({"method":"POST","path":"/slow/800/orders","body":{"a":"<&>","b":1}})"));

  // The client answered the simulator's close with the same code.
  std::vector<json::object> closes = entries(sim.out(), "close");
  ASSERT_EQ(closes.size(), 1u) << sim.out();
  EXPECT_EQ(closes[0].at("close").at("code"), 1000);

  EXPECT_EQ(recordLines(client.err(), "INFO", "successfully connected to simulation").size(), 1u)
      << client.err();
  EXPECT_EQ(recordLines(client.err(), "INFO", "running activity").size(), 4u);
  EXPECT_EQ(recordLines(client.err(), "INFO", "activity response").size(), 4u);
  EXPECT_EQ(recordLines(client.err(), "ERROR", "failed to unmarshal activity request").size(), 1u)
      << client.err();
  EXPECT_EQ(client.err().find("\tDEBUG\t"), std::string::npos) << "debug records without --debug";
  EXPECT_EQ(client.err().find("unexpected close"), std::string::npos);
  EXPECT_EQ(client.out(), "");
}

// Without --simulator the client asks the controller, which names the simulator.
TEST_F(SessionE2eTest, FindsTheSimulatorThroughTheController) {
  int resource = startResource();
  int port = 0;
  Child& sim = startSimulator(
      {request("a1", "/x"), R"({"wait_answers":1,"timeout_ms":15000})", R"({"close":1000})"},
      resource, port);
  ASSERT_NE(port, 0);

  Child& client =
      startClient({"--controller", "127.0.0.1:" + std::to_string(port)}, "lookup-token\n");
  EXPECT_EQ(waitExit(client, kSessionLimit), 0) << client.err();
  EXPECT_EQ(client.out(), "Enter the simulation session token: \n");

  std::vector<json::object> lookups = entries(sim.out(), "lookup");
  ASSERT_EQ(lookups.size(), 1u) << sim.out();
  EXPECT_EQ(lookups[0].at("lookup").at("token"), "lookup-token");
  std::vector<json::object> connected = entries(sim.out(), "connected");
  ASSERT_EQ(connected.size(), 1u) << sim.out();
  EXPECT_EQ(connected[0].at("connected").at("target"),
            "/v1/simulator/lookup-token/clientconnections");
  EXPECT_EQ(entries(sim.out(), "answer").size(), 1u) << sim.out();
}

// Every failure before the session: its record, the error line, the usage text, status 1.
TEST_F(SessionE2eTest, StartUpFailuresEndWithTheErrorLineAndUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> simulatorFlags;  // empty name: no simulator at all
    bool withSimulator;
    bool useController;  // else --simulator
    std::string input;   // standard input; no --token when not empty or when `prompt`
    bool prompt;
    std::string recordMessage;
    std::string recordFields;  // the fields text of that record; empty: not checked
    std::string error;         // the text after "Error: "; a trailing * means "starts with"
  };
  const Case cases[] = {
      {"empty line at the prompt",
       {},
       false,
       false,
       "\n",
       true,
       "unable to read simulation session token",
       R"({"error": "unexpected newline"})",
       "unexpected newline"},
      {"closed input at the prompt",
       {},
       false,
       false,
       "",
       true,
       "unable to read simulation session token",
       R"({"error": "EOF"})",
       "EOF"},
      {"controller refuses",
       {"--refuse-controller", "404"},
       true,
       true,
       "",
       false,
       "failed to register session token with the simulations controller",
       R"({"error": "un-expected simulations controller response: unknown simulation session"})",
       "un-expected simulations controller response: unknown simulation session"},
      {"simulator unreachable",
       {},
       false,
       false,
       "",
       false,
       "failed to process simulator messages",
       "",
       "failed to connect to the simulator: dial tcp <address>: connection refused"},
      {"handshake refused",
       {"--bad-handshake", "404"},
       true,
       false,
       "",
       false,
       "unable to make a websocket connection",
       R"({"statusCode": 404, "body": "simulation session refused\n"})",
       "failed to connect to the simulator: websocket: bad handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    children_.clear();
    int port = dramlet::testing::ClosedPort();
    if (c.withSimulator) {
      startSimulator({}, 0, port, c.simulatorFlags);
      ASSERT_NE(port, 0);
    }
    std::vector<std::string> args;
    std::string hostPort = "127.0.0.1:" + std::to_string(port);
    if (c.useController) {
      args = {"--controller", hostPort};
    } else {
      args = {"--simulator", "wss://" + hostPort};
    }
    if (!c.prompt) {
      args.push_back("--token");
      args.push_back("t-2");
    }
    Child& client = startClient(args, c.input);
    ASSERT_EQ(waitExit(client, kSessionLimit), 1) << client.err();

    EXPECT_EQ(client.out(), c.prompt ? "Enter the simulation session token: \n" : "");
    EXPECT_EQ(recordLines(client.err(), "ERROR", c.recordMessage).size(), 1u) << client.err();
    if (!c.recordFields.empty()) {
      EXPECT_EQ(fieldsOf(client.err(), "ERROR", c.recordMessage), c.recordFields);
    }
    // The error line, then the usage text and an empty line, end the output.
    const std::string& err = client.err();
    size_t at = err.rfind("\nError: ");
    ASSERT_NE(at, std::string::npos) << err;
    std::string errorLine = err.substr(at + 1, err.find('\n', at + 1) - at - 1);
    std::string tail = err.substr(at + 1 + errorLine.size() + 1);
    std::string error = c.error;
    if (const auto mark = error.find("<address>"); mark != std::string::npos) {
      error.replace(mark, 9, hostPort);
    }
    EXPECT_EQ(errorLine, "Error: " + error);
    EXPECT_EQ(tail, kUsage + "\n");
    // The token given on the command line never shows.
    EXPECT_EQ(err.find("t-2"), std::string::npos) << err;
  }
}

// However the simulator ends the session, the run ends with status 0; only a close with an
// unexpected code is logged as an error, and the client answers a close with the same code.
// One record says why the session ended: at info for the simulator's close, at warn for a
// connection lost without one.
TEST_F(SessionE2eTest, TheSimulatorEndsTheSession) {
  struct Case {
    const char* name;
    std::string step;
    int answeredCode;             // 0: no close answer expected
    std::string unexpectedClose;  // the error field of "unexpected close", or empty for none
    std::string endLevel;
    std::string endFields;  // of "session ended"
  };
  const Case cases[] = {
      {"normal close", R"({"close":1000,"reason":"bye"})", 1000, "", "INFO",
       R"({"cause": "closed by the simulator", "code": 1000, "reason": "bye", "unanswered": 0})"},
      {"going away", R"({"close":1001})", 1001, "", "INFO",
       R"({"cause": "closed by the simulator", "code": 1001, "reason": "", "unanswered": 0})"},
      {"restarting", R"({"close":1011,"reason":"restarting"})", 1011,
       R"({"error": "websocket: close 1011 (internal server error): restarting"})", "INFO",
       R"({"cause": "closed by the simulator", "code": 1011, "reason": "restarting", )"
       R"("unanswered": 0})"},
      {"connection dropped", R"({"drop":true})", 0, "", "WARN",
       R"({"cause": "end of stream", "unanswered": 0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    children_.clear();
    int port = 0;
    Child& sim = startSimulator({c.step}, 0, port);
    ASSERT_NE(port, 0);
    Child& client =
        startClient({"--simulator", "wss://127.0.0.1:" + std::to_string(port), "--token", "t-4"});
    EXPECT_EQ(waitExit(client, kSessionLimit), 0) << client.err();
    waitFor([&] { return !sim.running(); }, kStartLimit);

    std::vector<json::object> closes = entries(sim.out(), "close");
    if (c.answeredCode == 0) {
      EXPECT_TRUE(closes.empty()) << sim.out();
    } else {
      ASSERT_EQ(closes.size(), 1u) << sim.out();
      EXPECT_EQ(closes[0].at("close").at("code"), c.answeredCode);
    }
    if (c.unexpectedClose.empty()) {
      EXPECT_EQ(client.err().find("\tERROR\t"), std::string::npos) << client.err();
    } else {
      EXPECT_EQ(fieldsOf(client.err(), "ERROR", "unexpected close"), c.unexpectedClose);
    }
    EXPECT_EQ(recordLines(client.err(), c.endLevel, "session ended").size(), 1u) << client.err();
    EXPECT_EQ(fieldsOf(client.err(), c.endLevel, "session ended"), c.endFields);
  }
}

// The simulator's connection drops while half of a burst is still running on the resource:
// the run ends at once with status 0, reader and writer end as after any drop, and the answers
// still to come end with the process.
TEST_F(SessionE2eTest, ADropInTheMiddleOfABurstEndsTheRunAtOnce) {
  constexpr int kEach = 100;
  const int resource = startResource();
  std::vector<std::string> scenario;
  for (int i = 0; i < kEach; ++i) {
    scenario.push_back(request("fast-" + std::to_string(i), "/orders"));
    scenario.push_back(request("slow-" + std::to_string(i), "/slow/10000/orders"));
  }
  scenario.push_back(R"({"wait_answers":)" + std::to_string(kEach) + R"(,"timeout_ms":15000})");
  scenario.push_back(R"({"drop":true})");
  int port = 0;
  Child& sim = startSimulator(scenario, resource, port);
  ASSERT_NE(port, 0);
  Child& client = startClient(
      {"--simulator", "wss://127.0.0.1:" + std::to_string(port), "--token", "t-5", "--debug"});

  ASSERT_TRUE(waitFor([&] { return !sim.running(); }, kSessionLimit)) << sim.out();
  // Well before the slow activities could finish.
  EXPECT_EQ(waitExit(client, 5s), 0) << client.err();

  std::map<std::string, int> answered;
  for (json::object& a : entries(sim.out(), "answer")) {
    const json::object& msg = a.at("answer").as_object();
    ++answered[std::string(msg.at("id").as_string())];
    EXPECT_EQ(msg.at("statusCode"), 200);
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kEach));
  for (const auto& [id, times] : answered) {
    EXPECT_TRUE(id.starts_with("fast-")) << id;
    EXPECT_EQ(times, 1) << id;
  }
  const std::string& log = client.err();
  EXPECT_EQ(recordLines(log, "INFO", "running activity").size(), 2u * kEach);
  EXPECT_EQ(recordLines(log, "INFO", "activity response").size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(fieldsOf(log, "DEBUG", "ws write"), R"({"action": "done"})") << log;
  EXPECT_EQ(recordLines(log, "DEBUG", "ws write").size(), 1u) << log;
  const std::vector<std::string> reads = recordLines(log, "DEBUG", "ws read");
  ASSERT_EQ(reads.size(), 1u) << log;
  EXPECT_TRUE(reads[0].ends_with(R"({"action": "defer"})")) << reads[0];
  EXPECT_EQ(log.find("\tERROR\t"), std::string::npos) << log;
  // The slow half got no answer, and the last record says so.
  EXPECT_EQ(fieldsOf(log, "WARN", "session ended"),
            R"({"cause": "end of stream", "unanswered": )" + std::to_string(kEach) + "}")
      << log;
}

// --timeout counts minutes: --timeout 1 leaves an answer whose head takes seconds to trickle
// in well alone, and the largest count accepted is the most minutes a limit can hold (the limit
// itself, cutting a trickled head, is tested on the HTTP engine with a shorter one).
TEST_F(SessionE2eTest, TimeoutCountsMinutes) {
  dramlet::testing::TestServer resource([](const dramlet::testing::ReceivedRequest&) {
    return dramlet::testing::Drip("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 60ms);
  });
  int port = 0;
  Child& sim = startSimulator({request("slow-head", "/drip"),
                               R"({"wait_answers":1,"timeout_ms":15000})", R"({"close":1000})"},
                              resource.Port(), port);
  ASSERT_NE(port, 0);
  Child& client = startClient({"--simulator", "wss://127.0.0.1:" + std::to_string(port), "--token",
                               "t-6", "--timeout", "1"});
  EXPECT_EQ(waitExit(client, kSessionLimit), 0) << client.err();
  const std::vector<json::object> answers = entries(sim.out(), "answer");
  ASSERT_EQ(answers.size(), 1u) << sim.out();
  EXPECT_EQ(answers[0].at("answer").at("statusCode"), 200) << json::serialize(answers[0]);
  EXPECT_EQ(answers[0].at("answer").at("body"), "ok");

  Child& tooLong = startClient({"--token", "t", "--timeout", "153722868"});
  EXPECT_EQ(waitExit(tooLong, kStartLimit), 1);
  EXPECT_EQ(tooLong.err(), "Error: --timeout must be at most 153722867 minutes\n" + kUsage + "\n");
}

// Ctrl-C during a session, a SIGTERM from a process manager, or a SIGHUP when the terminal
// closes: the client closes with 1000 and ends with status 0. With --debug the keep-alive traffic
// and the interrupt show as debug records; the last record names the signal.
TEST_F(SessionE2eTest, InterruptClosesTheSessionInOrder) {
  for (const auto& [signal, name] :
       {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    children_.clear();
    int resource = startResource();
    int port = 0;
    Child& sim = startSimulator({request("a1", "/x"), R"({"wait_answers":1,"timeout_ms":15000})"},
                                resource, port);
    ASSERT_NE(port, 0);
    Child& client = startClient({"--simulator", "wss://127.0.0.1:" + std::to_string(port),
                                 "--token", "t-3", "--debug", "--wspingperiod=100ms"});

    // Interrupt once an answer and a pong have gone by, so the session is surely running.
    ASSERT_TRUE(waitFor(
        [&] {
          return !entries(sim.out(), "answer").empty() &&
                 !recordLines(client.err(), "DEBUG", "ws read").empty();
        },
        kSessionLimit))
        << client.err() << sim.out();
    kill(client.pid(), signal);
    EXPECT_EQ(waitExit(client, 5s), 0) << client.err();
    waitFor([&] { return !sim.running(); }, kStartLimit);

    std::vector<json::object> closes = entries(sim.out(), "close");
    ASSERT_EQ(closes.size(), 1u) << sim.out();
    EXPECT_EQ(json::serialize(closes[0]), R"({"close":{"code":1000,"reason":""}})");
    EXPECT_FALSE(entries(sim.out(), "ping").empty()) << sim.out();

    EXPECT_EQ(recordLines(client.err(), "DEBUG", "os interrupt").size(), 1u) << client.err();
    EXPECT_EQ(fieldsOf(client.err(), "DEBUG", "ws write"), R"({"action": "ping"})");
    EXPECT_EQ(fieldsOf(client.err(), "DEBUG", "ws read"), R"({"action": "pong"})");
    EXPECT_EQ(client.err().find("\tERROR\t"), std::string::npos) << client.err();
    EXPECT_EQ(
        fieldsOf(client.err(), "INFO", "session ended"),
        std::string(R"({"cause": "interrupted", "signal": ")") + name + R"(", "unanswered": 0})");
    // The session's record is the last one.
    EXPECT_TRUE(
        client.err().ends_with(recordLines(client.err(), "INFO", "session ended").at(0) + "\n"))
        << client.err();
  }
}

}  // namespace
