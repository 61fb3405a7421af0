// The root command: the eleven program flags bound to the options record, and Execute.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "cli/cli.h"
#include "cmd/cmd.h"
#include "inspect/inspect.h"
#include "net/turn_writer.h"

namespace dramlet::cmd {
namespace {

// Declares the eleven program flags on `f`, bound to the fields of `o`, each starting at its
// default.
void declareFlags(cli::FlagSet& f, options::GlobalOptions& o) {
  const options::GlobalOptions defaults;
  f.Bool("debug", &o.Debug, defaults.Debug, "Use debug logging level").Hide();
  f.Int("port", &o.Port, defaults.Port, "Port for use when connecting to the local resource");
  f.String("controller", &o.SimulationsController, defaults.SimulationsController,
           "The simulations controller address")
      .Hide();
  f.String("simulator", &o.Simulator, defaults.Simulator, "The simulator address").Hide();
  f.String("token", &o.SessionToken, defaults.SessionToken, "The simulation session token");
  f.Int("timeout", &o.Timeout, defaults.Timeout,
        "The timeout (in minutes) for reading from the local resources");
  f.DurationFlag("wspingperiod", &o.WebSocket.PingPeriod, defaults.WebSocket.PingPeriod,
                 "The period to send pings to peer.  Must be less than wspongtimeout")
      .Hide();
  f.DurationFlag("wspongtimeout", &o.WebSocket.PongWait, defaults.WebSocket.PongWait,
                 "The time-out for reading the next pong message from the peer")
      .Hide();
  f.Int("wsmessagelimit", &o.WebSocket.MaxMessageSize, defaults.WebSocket.MaxMessageSize,
        "The maximum message size allowed from peer")
      .Hide();
  f.DurationFlag("wswritetimeout", &o.WebSocket.WriteWait, defaults.WebSocket.WriteWait,
                 "The time allowed to write a message to the peer")
      .Hide();
  f.String("inspect", &o.Inspect, defaults.Inspect,
           "Serve the activity inspector at this loopback address (host:port)")
      .Hide()
      .Check(inspect::CheckAddress);
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard stream.
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int Run(std::span<const std::string> args) {
  options::GlobalOptions globalOptions;
  cli::Command rootCmd("Dramlet", "Dramlet - Kelmora Simulation Client", std::string(Version));
  declareFlags(rootCmd.Flags(), globalOptions);
  rootCmd.SetAction(
      [&globalOptions](std::span<const std::string>) { return runRootCommand(globalOptions); });

  const cli::Outcome outcome = rootCmd.Execute(args);
  net::FlushTurnWriters();
  writeAll(STDOUT_FILENO, outcome.Stdout);
  writeAll(STDERR_FILENO, outcome.Stderr);
  return outcome.ExitStatus;
}

int Execute(int argc, char** argv) {
  ConfigureProcess();
  net::FlushTurnWritersOnFatalSignals();
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  return Run(args);
}

}  // namespace dramlet::cmd
