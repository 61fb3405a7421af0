// The root command: the options record, the eleven program flags bound to it, and Execute.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/heap.h"
#include "cli/cli.h"
#include "cmd/cmd.h"
#include "inspect/inspect.h"

namespace dramlet::cmd {

options::GlobalOptions globalOptions;

namespace {

cli::Command rootCmd("Dramlet", "Dramlet - Kelmora Simulation Client", std::string(Version));

// Declares the eleven program flags on rootCmd, each storing its default into globalOptions.
bool declareFlags(cli::Command& cmd) {
  const options::GlobalOptions defaults;
  options::GlobalOptions& o = globalOptions;
  cli::FlagSet& f = cmd.Flags();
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
  cmd.SetAction([](std::span<const std::string> positional) { return runRootCommand(positional); });
  return true;
}

// Runs at program initialisation, after globalOptions and rootCmd (defined above it in this
// file) are constructed.
[[maybe_unused]] const bool flagsDeclared = declareFlags(rootCmd);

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

// glibc calls the functions of .init_array with (argc, argv, envp), which gives Execute the
// process arguments without main handing them over.
int savedArgc = 0;
char** savedArgv = nullptr;

void saveArguments(int argc, char** argv, char** /*envp*/) {
  savedArgc = argc;
  savedArgv = argv;
}

[[gnu::used, gnu::section(".init_array")]] void (*saveArgumentsEntry)(int, char**,
                                                                      char**) = saveArguments;

std::vector<std::string> processArguments() {
  std::vector<std::string> args;
  if (savedArgv != nullptr) {
    for (int i = 1; i < savedArgc && savedArgv[i] != nullptr; ++i) args.emplace_back(savedArgv[i]);
    return args;
  }
  // Where the loader passes nothing to .init_array, the kernel's copy of the arguments.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t start = all.find('\0');  // skip the program name
  while (start != std::string::npos && start + 1 < all.size()) {
    const std::size_t end = all.find('\0', start + 1);
    args.push_back(all.substr(start + 1, end - start - 1));
    start = end;
  }
  return args;
}

}  // namespace

int Run(std::span<const std::string> args) {
  const cli::Outcome outcome = rootCmd.Execute(args);
  writeAll(STDOUT_FILENO, outcome.Stdout);
  writeAll(STDERR_FILENO, outcome.Stderr);
  return outcome.ExitStatus;
}

void Execute() {
  ConfigureHeap();
  const std::vector<std::string> args = processArguments();
  if (const int status = Run(args); status != 0) std::exit(status);
}

}  // namespace dramlet::cmd
