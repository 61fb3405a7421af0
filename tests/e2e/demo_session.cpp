/*
 * Launches the peers in the order their ports are needed: the resource reports its port through a
 * file, the simulator gets that port on its command line and prints its own as a JSON line, and
 * the client's URL is built from the latter. Each start is polled under a time limit and given up
 * as soon as the awaited child ends. The children go into the caller's vector, so they outlive the
 * call.
 */
#include "demo_session.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace dramlet::e2e {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Child = testing::ChildProcess;

constexpr auto kStartLimit = 15s;
constexpr auto kSessionLimit = 30s;

// The reference stays good when later children make the vector grow: the vector holds pointers,
// and the processes themselves do not move.
Child& start(std::vector<std::unique_ptr<Child>>& children, const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env = {}) {
  children.push_back(std::make_unique<Child>(argv, env, ""));
  return *children.back();
}

}  // namespace

std::vector<bj::object> SimulatorLines(const std::string& out, std::string_view key) {
  std::vector<bj::object> found;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    // Text that is not JSON is skipped, and so is a last line that has only half arrived: it
    // counts at a later poll, once it parses.
    if (!ec && v.is_object() && v.as_object().contains(key)) found.push_back(v.as_object());
  }
  return found;
}

int StartSampleResource(const std::string& dir, const std::vector<std::string>& extraArgs,
                        std::vector<std::unique_ptr<Child>>& children) {
  // One ready file per resource: a test may run several at once.
  static int started = 0;
  const std::string ready = dir + "/resource-" + std::to_string(++started) + ".port";
  // A port left in this file by an earlier run would be taken for the new resource's.
  std::filesystem::remove(ready);
  std::vector<std::string> argv = {DRAMLET_SAMPLE_RESOURCE_BIN, "--ready-file", ready};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  Child& resource = start(children, argv);
  if (!resource.startError().empty()) return 0;
  int port = 0;
  testing::PumpUntil(
      children,
      [&] {
        std::ifstream in(ready);
        // A missing or still empty file leaves the port at 0, which is also the result after a
        // timeout or an early exit.
        return static_cast<bool>(in >> port) || !resource.running();
      },
      kStartLimit);
  return port;
}

DemoRun RunDemo(const std::string& dir, const std::vector<std::string>& clientFlags,
                std::vector<std::unique_ptr<Child>>& children) {
  DemoRun run;
  run.resourcePort = StartSampleResource(dir, {}, children);
  if (run.resourcePort == 0) {
    run.problem = "the sample resource did not start";
    return run;
  }

  Child& sim =
      start(children, {DRAMLET_SIMULATOR_BIN, "--ca-dir", dir + "/ca", "--scenario",
                       DRAMLET_DEMO_SCENARIO, "--resource-port", std::to_string(run.resourcePort)});
  testing::PumpUntil(
      children,
      [&] {
        for (bj::object& o : SimulatorLines(sim.out(), "listening")) {
          run.simulatorPort = static_cast<int>(o.at("listening").at("port").to_number<int64_t>());
        }
        return run.simulatorPort != 0 || !sim.running();
      },
      kStartLimit);
  if (run.simulatorPort == 0) {
    run.problem = "the simulator did not start: " + sim.startError() + sim.err();
    return run;
  }

  std::vector<std::string> argv = {
      DRAMLET_BINARY, "--simulator",
      "wss://user:pw@127.0.0.1:" + std::to_string(run.simulatorPort) + "/p?q=1", "--token",
      "secret-token-1"};
  argv.insert(argv.end(), clientFlags.begin(), clientFlags.end());
  Child& client = start(children, argv, {{"SSL_CERT_FILE", dir + "/ca/ca.pem"}});
  testing::PumpUntil(
      children, [&] { return !client.running(); }, kSessionLimit);
  // The output is copied only after this wait, so that it includes what the simulator prints once
  // the client has gone.
  testing::PumpUntil(
      children, [&] { return !sim.running(); }, kStartLimit);
  run.simulatorOut = sim.out();
  run.clientErr = client.startError() + client.err();
  run.clientExit = client.exitStatus();
  return run;
}

}  // namespace dramlet::e2e
