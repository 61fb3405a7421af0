// Every run-time option of the program. The one instance is made by the entry (cmd::Run),
// filled by the command line and the start-up sequence in the main thread before the session
// starts; from then on it is only read, by any thread, through pointers. It is never copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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
};

}  // namespace dramlet::options
