// The local simulator: one TLS port on 127.0.0.1 that answers both the controller lookup and
// the simulator's WebSocket endpoint, and plays a scenario to each client that connects.
//
// What it records goes to stdout, one JSON object per line:
//   {"listening":{"port":P}}                 once, when it accepts connections
//   {"lookup":{"token":"T","status":200}}    a controller lookup (GET /v1/simulator/<token>)
//   {"refused":{"target":"/x","status":404}} a request or handshake it refused
//   {"connected":{"target":"/v1/simulator/T/clientconnections"}}
//   {"answer":<the message>}                 a data message from the client; "binary":true
//                                            is added for a binary one, and a message that is
//                                            not JSON is recorded as {"answer_text":"..."}
//   {"ping":"payload"} {"pong":"payload"}    control frames from the client
//   {"close":{"code":1000,"reason":""}}      the client's close frame
//   {"end":"why"}                            the session is over
//   {"error":"what"}                         a scenario step that could not be carried out
#pragma once

#include <string>
#include <vector>

#include "simulator/scenario.h"

namespace dramlet::tools {

struct SimulatorConfig {
  unsigned port = 0;  // 0: a free port
  std::string certFile;
  std::string keyFile;
  std::string readyFile;       // receives "PORT\n" once listening; empty: none
  std::vector<Step> scenario;  // played to each session
  int refuseController = 0;    // answer lookups with this status instead of 200
  int badHandshake = 0;        // refuse WebSocket upgrades with this status
  bool keepRunning = false;    // serve session after session instead of ending after one
};

// Runs until the (first) session ends, or forever with keepRunning. Returns the exit status.
int RunSimulator(const SimulatorConfig& config);

}  // namespace dramlet::tools
