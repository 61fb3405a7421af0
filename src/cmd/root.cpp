// The root command: the program flags bound to the options record, and Execute.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"
#include "base/process.h"
#include "cli/cli.h"
#include "cmd/cmd.h"
#include "inspect/inspect.h"
#include "log/log.h"
#include "log/turn_writer.h"
#include "replay/compare.h"
#include "replay/replay.h"
#include "service/activity_service.h"

namespace dramlet::cmd {
namespace {

// Declares the program flags on `f`, bound to the fields of `o`, each starting at its
// default.
void declareFlags(cli::FlagSet& f, options::GlobalOptions& o) {
  const options::GlobalOptions defaults;
  f.Bool("debug", &o.Debug, defaults.Debug, "Use debug logging level").Hide();
  // Any integer parses here; checkOptions in run.cpp later refuses values outside 0 to 65535,
  // where 0 means the port of each activity.
  f.Int("port", &o.Port, defaults.Port, "Port for use when connecting to the local resource");
  // Consulted only when --simulator is empty: a simulator address given on the command line skips
  // the controller lookup altogether.
  f.String("controller", &o.SimulationsController, defaults.SimulationsController,
           "The simulations controller address")
      .Hide();
  f.String("simulator", &o.Simulator, defaults.Simulator, "The simulator address").Hide();
  f.String("token", &o.SessionToken, defaults.SessionToken, "The simulation session token");
  // The same number of minutes also limits the controller lookup, where 0 or less means no limit.
  f.Int("timeout", &o.Timeout, defaults.Timeout,
        "The timeout (in minutes) for reading from the local resources");
  // One flag's check cannot compare two flags, so checkOptions in run.cpp enforces the relation
  // once both are parsed: with a pong timeout of 60s, a ping period of 60s is refused and 59s
  // passes. A pong timeout of 0 or less skips the comparison.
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
  f.String("record", &o.Record, defaults.Record,
           "Record the session to this file, one JSON line per activity")
      .Hide();
  f.Bool("record-append", &o.RecordAppend, defaults.RecordAppend,
         "Add to the --record file when it exists")
      .Hide();
  f.String("replay", &o.Replay, defaults.Replay,
           "Play a session recording against the local resource and compare the answers")
      .Hide();
  f.Bool("replay-sequential", &o.ReplaySequential, defaults.ReplaySequential,
         "Replay one activity at a time")
      .Hide();
  f.Int("replay-concurrency", &o.ReplayConcurrency, defaults.ReplayConcurrency,
        "Replay at most this many activities at once (default: as recorded)")
      .Hide();
  f.Strings("replay-ignore", &o.ReplayIgnore,
            "Leave this JSON Pointer out of the compared bodies (repeatable)")
      .Hide()
      .Check([](std::string_view pointer) -> Status {
        // Parsed only to refuse a malformed pointer while the command line is read; the parsed
        // form is dropped and the option keeps the text.
        auto parsed = replay::ParsePointer(pointer);
        if (!parsed) return std::move(parsed).error();
        return Ok();
      });
  f.String("replay-report", &o.ReplayReport, defaults.ReplayReport,
           "Write a JSON report of every replayed activity to this file")
      .Hide();
  f.String("log-format", &o.LogFormat, defaults.LogFormat,
           "Write log records as console lines or as JSON objects (console, json)")
      .Hide()
      .Check([](std::string_view name) -> Status {
        auto format = log::ParseFormat(name);
        if (!format) return std::move(format).error();
        return Ok();
      });
  f.Strings("header", &o.Headers,
            "Add this field (\"Name: value\") to every local request (repeatable)")
      .Hide()
      .Check([](std::string_view field) -> Status {
        auto parsed = service::ParseExtraField(field);
        if (!parsed) return std::move(parsed).error();
        return Ok();
      });
  f.Bool("local-tls", &o.LocalTls, defaults.LocalTls,
         "Reach the local resource over https, its certificate verified for localhost")
      .Hide();
  f.String("local-cacert", &o.LocalCaCert, defaults.LocalCaCert,
           "Also trust the certificates of this PEM file for the local resource (with --local-tls)")
      .Hide();
}

// What the flags' own checks cannot see: an empty value, and flags that need one another.
Status checkLocalFlags(const options::GlobalOptions& o) {
  // Reports the failure with the flag's name and the refused value. Stopping here also means that
  // the console fallback in runRootCommand is not reached with a bad format.
  if (auto format = log::ParseFormat(o.LogFormat); !format) {
    return Error("invalid argument \"" + o.LogFormat +
                 "\" for \"--log-format\" flag: " + format.error().Text());
  }
  return service::CheckOptions(o);
}

// Collects whether each replay flag was given, which the option values alone cannot tell when a
// flag is set to its own default. The names must match those in declareFlags, since each lookup is
// dereferenced at once, and their order must match the fields of GivenFlags, which are filled by
// position.
replay::GivenFlags givenReplayFlags(cli::FlagSet& f) {
  return {f.Lookup("replay-sequential")->Changed(), f.Lookup("replay-concurrency")->Changed(),
          f.Lookup("replay-ignore")->Changed(), f.Lookup("replay-report")->Changed()};
}

}  // namespace

int Run(std::span<const std::string> args) {
  options::GlobalOptions globalOptions;
  cli::Command rootCmd("Dramlet", "Dramlet - Kelmora Simulation Client", std::string(Version));
  declareFlags(rootCmd.Flags(), globalOptions);
  // Carries the exit status of a replay, which ends with Ok even when activities differ; it stays
  // 0 for a session.
  int actionStatus = 0;
  // The action captures the options, the command and the status by reference, so all three must
  // outlive Execute below, as these locals do.
  rootCmd.SetAction([&](std::span<const std::string>) -> Status {
    if (Status s = checkLocalFlags(globalOptions); !s) return s;
    // Runs after the local flag checks, so when both would fail, the error of the local flags is
    // the one returned.
    if (Status s = replay::CheckOptions(globalOptions, givenReplayFlags(rootCmd.Flags())); !s) {
      return s;
    }
    return runRootCommand(globalOptions, &actionStatus);
  });

  const cli::Outcome outcome = rootCmd.Execute(args);
  // Flushed before the command's own texts are written, so that log records still held come out
  // ahead of the closing error message.
  log::FlushTurnWriters();
  WriteAll(STDOUT_FILENO, outcome.Stdout);
  WriteAll(STDERR_FILENO, outcome.Stderr);
  // A failure of the command itself wins over the replay's status. For a replay with differences,
  // the action returns Ok and sets actionStatus to 1, so a command status of 0 lets that 1
  // through.
  return outcome.ExitStatus != 0 ? outcome.ExitStatus : actionStatus;
}

int Execute(int argc, char** argv) {
  ConfigureProcess();
  // Must precede Run: the token prompt saves the signal dispositions it finds and hands a signal
  // back to them, so this flush has to be in place by then.
  log::FlushTurnWritersOnFatalSignals();
  // Drops the program name. With argc 3 the range starts at argv + 1 and holds two arguments; with
  // argc 0 it starts at argv and is empty, instead of beginning past its end.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  return Run(args);
}

}  // namespace dramlet::cmd
