// Every run-time option of the program. The one instance is made by the entry (cmd::Run),
// filled by the command line and the start-up sequence in the main thread before the session
// starts; from then on it is only read, by any thread, through pointers. It is never copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace dramlet::options {

// Durations are signed 64-bit counts of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Public API host of the cloud service's simulations controller.
inline constexpr const char* kSimulationsController = "api.kelmora.com";

// Tuning of the WebSocket session.
struct WebsocketOptions {
  Duration PingPeriod{48'600'000'000};   // --wspingperiod: interval between pings
  Duration PongWait{54'000'000'000};     // --wspongtimeout: read deadline after each pong
  std::int64_t MaxMessageSize = 262144;  // --wsmessagelimit: bytes; 0 or less is no limit
  Duration WriteWait{15'000'000'000};    // --wswritetimeout: write deadline per message
};

struct GlobalOptions {
  bool Debug = false;     // --debug
  std::int64_t Port = 0;  // --port: replaces each request's port unless 0
  std::string Simulator;  // --simulator, else the controller lookup
  std::string SimulationsController = kSimulationsController;  // --controller
  std::string SessionToken;   // --token, else read from standard input
  std::int64_t Timeout = 30;  // --timeout: minutes per HTTP exchange; <= 0 none
  bool UseWss = true;         // no flag: "wss" when true, "ws" when false
  WebsocketOptions WebSocket;
  std::string Inspect;        // --inspect: the inspector's loopback address; empty is off
  std::string Record;         // --record: the session's recording file; empty is off
  bool RecordAppend = false;  // --record-append: add to an existing recording file
  std::string Replay;  // --replay: a recording to play against the local resource; empty is off
  bool ReplaySequential = false;          // --replay-sequential: one activity at a time
  std::int64_t ReplayConcurrency = 0;     // --replay-concurrency: at most this many; 0 not given
  std::vector<std::string> ReplayIgnore;  // --replay-ignore: JSON Pointers left out of the bodies
  std::string ReplayReport;               // --replay-report: the JSON report's file; empty none
  std::string LogFormat = "console";      // --log-format: "console" or "json"
  std::vector<std::string> Headers;       // --header: "Name: value" added to every local request
  bool LocalTls = false;                  // --local-tls: the local resource speaks https
  std::string LocalCaCert;  // --local-cacert: PEM certificates trusted for it, besides the roots
};

}  // namespace dramlet::options
