// The simulator connection: WebHandler opens the WebSocket connection to the simulator and
// carries one session over it to its end. During the session a reader decodes activity
// requests and hands each to the ActivityRunner; a writer sends their responses (in the order
// the activities finish), a ping every PingPeriod, and a close 1000 on SIGINT, SIGTERM or SIGHUP
// (whatever it is writing then: a write that cannot finish within a second is cut short by
// dropping the connection). The session's last record ("session ended") says why it ended and
// how many activities got no answer; activities still running then are abandoned.
//
// Threads: ProcessSimulatorMessages runs one event loop (its own, or `loop`) on the calling
// thread for the dial, the reader, the writer, the ticker and the signals; it returns once the
// writer and the reader have returned and the connection is closed. Activities may finish on
// any thread: their responses enter the outbound queue without blocking, and a response that
// arrives after the session has ended is not taken. SIGINT, SIGTERM and SIGHUP are taken only
// while the writer runs; afterwards they have again the dispositions they had before.
//
// Failures: only a session that could not be opened is an error (a bad simulator address, a
// failed dial), or, never in normal running, one whose task threw ("the session failed: ...")
// or whose loop was stopped from outside ("the session was stopped before it ended"). However
// an open session ends, the result is success.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "domain/runner.h"
#include "options/options.h"
#include "ws/ws.h"

namespace dramlet::record {
class Recorder;
}

namespace dramlet::web {

// Opens a WebSocket connection to a URL text, as ws::Dial does (a refused upgrade's answer goes
// to options.refusal).
using DialFunc = std::function<boost::asio::awaitable<Result<std::unique_ptr<ws::Conn>>>(
    std::string url, ws::DialOptions options)>;

class WebHandler {
 public:
  // Neither pointer is owned; both must outlive the handler. The options are only read.
  WebHandler(const options::GlobalOptions* GlobalOptions, domain::ActivityRunner* activityRunner);

  // Connects to "wss://" (or "ws://" when UseWss is false) + the host and port of Simulator +
  // "/v1/simulator/" + SessionToken + "/clientconnections" (percent-encoded), runs the session
  // until it ends, closes the connection and returns success. Errors:
  //   "failed to parse the simulator path: parse \"<Simulator>\": <reason>"
  //   "failed to connect to the simulator: <dial error>" (a handshake answer, if the simulator
  //   gave one, is also logged as "unable to make a websocket connection").
  // Requires WebSocket.PingPeriod > 0.
  Status ProcessSimulatorMessages();

  const options::GlobalOptions* GlobalOptions;
  domain::ActivityRunner* activityRunner;
  // How the connection is opened; ws::Dial with its default settings unless replaced.
  DialFunc dial;
  // The event loop the session runs on; a loop of its own when null. A shared loop may carry
  // other work (the activities' exchanges): it is stopped, with that work left pending, once the
  // session has ended.
  boost::asio::io_context* loop = nullptr;
  // Takes every answered activity when the session is recorded (not owned; it must outlive
  // the activities); null otherwise.
  record::Recorder* recorder = nullptr;
};

}  // namespace dramlet::web
