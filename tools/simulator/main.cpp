// dramlet-simulator: a local stand-in for the cloud's simulator and simulations controller.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "common/throwaway_ca.h"
#include "common/tool_args.h"
#include "simulator/recording.h"
#include "simulator/scenario.h"
#include "simulator/simulator.h"

namespace {

constexpr const char* kHelp = R"(Usage: dramlet-simulator [options]

A local simulator for Dramlet. Serves TLS on 127.0.0.1, on one port:
  GET /v1/simulator/<token>                    the controller lookup, answered with
                                               {"simulatorURL":"wss://127.0.0.1:PORT/","token":...}
  /v1/simulator/<token>/clientconnections      the WebSocket endpoint; plays the scenario
Any other path is answered 404. What happens is recorded on stdout, one JSON object a line
({"answer":...} for every message the client sends); see simulator.h for the list.

Options:
  --port N                 port to listen on (default 0: a free port)
  --ca-dir DIR             where to write ca.pem, server.pem and server.key
                           (default: a new directory under /tmp); clients trust the
                           simulator with SSL_CERT_FILE=DIR/ca.pem
  --ready-file PATH        write the port to PATH once listening
  --scenario FILE          the scenario, one JSON step a line (default: none; the
                           simulator then only waits for the client to close); or a
                           session recording (dramlet --record FILE), whose requests
                           are sent exactly as recorded (but for their port, with
                           --resource-port), in the order they came, with the
                           recorded pauses (at most 1 s each); then the simulator
                           waits for every answer and closes
  --resource-port N        the port that "$RESOURCE" stands for in scenario requests,
                           and the port every request of a recording is sent to
                           (default: a recording's requests keep their own)
  --refuse-controller STATUS  answer controller lookups with STATUS and a text body
  --bad-handshake STATUS   refuse WebSocket upgrades with STATUS and a text body
  --keep-running           serve one session after another (default: end after one)
  --help                   show this text

Scenario steps:
  {"request":{"id":"a1","verb":"POST","port":8080,"path":"/x","body":{}}}
  {"request":{...},"binary":true}   {"raw":"exact text"}   {"sleep_ms":200}
  {"wait_answers":3,"timeout_ms":30000}   {"ping":"p"}   {"close":1000,"reason":""}
  {"drop":true}    Blank lines and lines starting with # are skipped.
)";

// Gives the exit status 2 for bad options, an unreadable or invalid scenario and a failed
// certificate setup. RunSimulator reports its own startup failures with 1, so a caller can tell
// the two apart.
int fail(const std::string& text) {
  std::cerr << "dramlet-simulator: " << text << "\nTry --help.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using dramlet::tools::Args;
  // The first list holds the options that carry a value, read below with Get or Number; the second
  // holds the bare flags, read only with Has. An option must be in the right list before the code
  // below can use it.
  dramlet::Result<Args> args = Args::Parse(std::span<char*>(argv + 1, argc - 1),
                                           {"port", "ca-dir", "ready-file", "scenario",
                                            "resource-port", "refuse-controller", "bad-handshake"},
                                           {"keep-running", "help"});
  if (!args) return fail(args.error().Text());
  if (args->Has("help")) {
    std::cout << kHelp;
    return 0;
  }

  dramlet::tools::SimulatorConfig config;
  // Number takes the default, then the lowest and highest value allowed. For the two statuses the
  // default 0 lies outside 100 to 999, so 0 later means "not given"; for the resource port that
  // role falls to -1, since 0 is within its range.
  auto port = args->Number("port", 0, 0, 65535);
  auto refuse = args->Number("refuse-controller", 0, 100, 999);
  auto badHandshake = args->Number("bad-handshake", 0, 100, 999);
  auto resourcePort = args->Number("resource-port", -1, 0, 65535);
  // All four results are checked before any is dereferenced below. When several are bad, the first
  // in this order is the one reported.
  for (const auto* n : {&port, &refuse, &badHandshake, &resourcePort}) {
    if (!*n) return fail(n->error().Text());
  }
  config.port = static_cast<unsigned>(*port);
  config.refuseController = static_cast<int>(*refuse);
  config.badHandshake = static_cast<int>(*badHandshake);
  config.keepRunning = args->Has("keep-running");
  config.readyFile = args->Get("ready-file");

  // Turns the -1 default into an empty optional. A scenario that uses "$RESOURCE" then fails to
  // parse, and a recording keeps the ports it was made with.
  std::optional<int64_t> resource;
  if (*resourcePort >= 0) resource = *resourcePort;
  if (args->Has("scenario")) {
    // The whole file is read at once because both parsers below need the full text. An empty file
    // gives an empty text, which counts as a scenario without steps.
    std::ifstream in(args->Get("scenario"));
    if (!in) return fail("cannot read " + args->Get("scenario"));
    std::stringstream text;
    text << in.rdbuf();
    if (dramlet::tools::IsRecording(text.str())) {
      auto recording = dramlet::record::ParseRecording(text.str());
      if (!recording) return fail(args->Get("scenario") + ": " + recording.error().Text());
      // Skipped lines of a recording are only warned about; the remaining entries are still
      // played. A scenario is stricter: one bad line ends the program.
      for (const auto& skipped : recording->skipped) {
        std::cerr << "dramlet-simulator: " << args->Get("scenario") << ": line " << skipped.number
                  << " skipped: " << skipped.reason << std::endl;
      }
      config.scenario = dramlet::tools::RecordingSteps(*recording, resource);
    } else {
      auto steps = dramlet::tools::ParseScenario(text.str(), resource);
      if (!steps) return fail(args->Get("scenario") + ": " + steps.error().Text());
      config.scenario = std::move(*steps);
    }
  }

  // Made after the options and the scenario have been accepted, so a mistake in either ends the
  // program before any certificate file is written.
  auto ca = dramlet::testing::MakeThrowawayCa(args->Get("ca-dir"));
  if (!ca) return fail(ca.error().Text());
  config.certFile = ca->certFile;
  config.keyFile = ca->keyFile;
  // Goes to stderr, because stdout carries only the JSON records once the simulator runs.
  std::cerr << "dramlet-simulator: CA certificate " << ca->caFile
            << " (use SSL_CERT_FILE=" << ca->caFile << ")" << std::endl;
  return dramlet::tools::RunSimulator(config);
}
