// The start-up sequence: logger, token, simulator address, then the session.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/output.h"
#include "base/process.h"
#include "cli/cli.h"
#include "cmd/cmd.h"
#include "cmd/controller.h"
#include "cmd/replay_run.h"
#include "cmd/token.h"
#include "inspect/inspect.h"
#include "log/log.h"
#include "net/address.h"
#include "net/deadline.h"
#include "record/recorder.h"
#include "service/activity_service.h"
#include "web/handler.h"

namespace dramlet::cmd {
namespace {

constexpr std::int64_t kMaxPort = std::numeric_limits<std::uint16_t>::max();

// Option values the command line accepts but the session cannot run with.
Status checkOptions(const options::GlobalOptions& o) {
  if (o.Port < 0 || o.Port > kMaxPort) {
    return Error("--port must be from 0 to " + std::to_string(kMaxPort) +
                 " (0 uses the port of each activity), not " + std::to_string(o.Port));
  }
  const options::WebsocketOptions& ws = o.WebSocket;
  if (ws.PingPeriod.count() <= 0) {
    return Error("--wspingperiod must be greater than 0s");
  }
  // Only a pong moves the read deadline on: pings no more often than that would end every
  // session after its first read deadline.
  if (ws.PongWait.count() > 0 && ws.PingPeriod >= ws.PongWait) {
    return Error("--wspingperiod (" + cli::FormatDuration(ws.PingPeriod) +
                 ") must be less than --wspongtimeout (" + cli::FormatDuration(ws.PongWait) + ")");
  }
  // The largest --timeout whose limit can still be counted.
  if (o.Timeout > net::kMaxLimitMinutes) {
    return Error("--timeout must be at most " + std::to_string(net::kMaxLimitMinutes) + " minutes");
  }
  if (o.RecordAppend && o.Record.empty()) return Error("--record-append needs --record");
  return Ok();
}

// The simulator's host and port as the inspector shows them, read as the session reads them:
// never the user information, path or query of its address, where a secret could sit.
std::string simulatorHost(std::string_view address) {
  return net::AuthorityOf(address).value_or(std::string());
}

// Undoes the recording file of a start-up that fails before its session has run.
struct DiscardUnlessRun {
  record::Recorder* recorder;
  bool run = false;
  ~DiscardUnlessRun() {
    if (recorder == nullptr || run) return;
    if (Status s = recorder->Discard(); !s) {
      log::Structured().Error("failed to discard the recording file", {log::Err(s.error())});
    }
  }
};

}  // namespace

Status runRootCommand(options::GlobalOptions& globalOptions, int* exitStatus) {
  options::GlobalOptions& o = globalOptions;
  if (Status s = checkOptions(o); !s.ok()) return s;

  // A replay needs no token, controller or simulator: it only talks to the local resource.
  if (!o.Replay.empty()) {
    const int status = RunReplay(
        o, {[](std::string_view s) { WriteAll(STDOUT_FILENO, s); },
            [](std::string_view s) { WriteAll(STDERR_FILENO, s); }, ::isatty(STDERR_FILENO) == 1});
    if (exitStatus != nullptr) *exitStatus = status;
    return Ok();
  }

  const auto format = log::ParseFormat(o.LogFormat);
  auto built = log::buildLogger(o.Debug, format ? *format : log::Format::kConsole);
  if (!built.ok()) return std::move(built).error();
  const std::shared_ptr<log::Logger> logger = *built;
  log::installLogger(logger);

  // Opened before anything else so that a file already there is refused before the token
  // prompt and the connection.
  std::unique_ptr<record::Recorder> recorder;
  if (!o.Record.empty()) {
    auto opened = record::Recorder::Open(o.Record, o.RecordAppend);
    if (!opened.ok()) {
      logger->Error("failed to open the recording file", {log::Err(opened.error())});
      return std::move(opened).error();
    }
    recorder = std::move(opened).value();
  }
  DiscardUnlessRun discard{recorder.get()};

  if (o.SessionToken.empty()) {
    WriteAll(STDOUT_FILENO, "Enter the simulation session token: \n");
    auto token = readTokenFromStdin();
    if (!token.ok()) {
      logger->Error("unable to read simulation session token", {log::Err(token.error())});
      return std::move(token).error();
    }
    o.SessionToken = std::move(token).value();
  }

  if (o.Simulator.empty()) {
    auto address =
        getSimulatorInstanceForToken("https", o.SimulationsController, o.Timeout, o.SessionToken);
    if (!address.ok()) {
      logger->Error("failed to register session token with the simulations controller",
                    {log::Err(address.error())});
      return std::move(address).error();
    }
    o.Simulator = std::string(address->buffer());
  }

  // One event loop carries the session, the activities' exchanges and the inspector.
  boost::asio::io_context loop(1);
  const log::LoopAttachment recordsPerTurn(loop);
  service::ActivityService activityService(&globalOptions, &loop);
  web::WebHandler handler(&globalOptions, &activityService);
  std::unique_ptr<inspect::Inspector> inspector;
  if (!o.Inspect.empty()) {
    inspect::Settings settings;
    settings.address = o.Inspect;
    settings.simulator = simulatorHost(o.Simulator);
    settings.clientVersion = std::string(Version);
    auto started = inspect::Inspector::Start(loop, activityService, settings);
    if (!started.ok()) {
      logger->Error("failed to start the inspector", {log::Err(started.error())});
      return std::move(started).error();
    }
    inspector = std::move(started).value();
    logger->Info("inspector listening", {log::Text("address", inspector->Url())});
  }
  handler.loop = &loop;
  if (recorder != nullptr) {
    recorder->Start({record::kFormatVersion, std::string(Version), simulatorHost(o.Simulator),
                     record::FormatTime(std::chrono::system_clock::now())});
    recorder->Attach(loop);
    handler.recorder = recorder.get();
  }
  Status session = handler.ProcessSimulatorMessages();
  if (recorder != nullptr) recorder->Detach();
  if (!session.ok()) {
    logger->Error("failed to process simulator messages", {log::Err(session.error())});
    return session;
  }
  discard.run = true;
  return Ok();
}

}  // namespace dramlet::cmd
