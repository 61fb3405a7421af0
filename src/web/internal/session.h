// One session with the simulator: the session record `websocketClient` with its reader and
// writer, and the session context. Everything here runs on
// the session's one event-loop thread, except the outbound queue's Send.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "domain/runner.h"
#include "net/deadline.h"
#include "options/options.h"
#include "web/internal/outbound_queue.h"
#include "ws/ws.h"

namespace dramlet::record {
class Recorder;
}

namespace dramlet::web::internal {

// A one-shot cancellation. Cancel marks it done (again: no effect) and rings the watcher, so
// a task can wait for it together with other events.
class SessionContext {
 public:
  explicit SessionContext(net::Doorbell& watcher) : watcher_(watcher) {}
  bool Done() const { return done_; }
  void Cancel();

 private:
  net::Doorbell& watcher_;
  bool done_ = false;
};

// The state of one session, shared by the reader, the writer and the connection handler. Set
// up before either task starts and not changed afterwards.
class websocketClient {
 public:
  websocketClient(const boost::asio::any_io_executor& executor,
                  domain::ActivityRunner* activityRunner,
                  const options::GlobalOptions* globalOptions, ws::Conn* wsConn);

  // Reads request messages and starts one activity per decodable request, until a read fails;
  // then cancels `ctx`.
  boost::asio::awaitable<void> readMessages();

  // Sends queued responses, a ping every PingPeriod (between a response's frames when it falls
  // due during one), and a close 1000 on SIGINT, SIGTERM or SIGHUP, whatever it is doing then:
  // a write under way and the close get one second together (past it the connection is
  // dropped), then it waits at most a second for `ctx`. Returns when `ctx` is done, a write
  // fails or after an interrupt. It takes the signals only while it runs, and hands back their
  // dispositions as it found them.
  boost::asio::awaitable<void> writeMessages();

  // Ends the session once the writer has returned: from here on the reader ends without a
  // record, and activities still running are abandoned (their answers are not taken, and
  // nothing more is recorded of them). Then writes the session's last record, which says why it
  // ended and how many activities got no answer: those still running included.
  void endSession();

 private:
  // Starts the activity of `request` as readMessages does, handing the recorder its request
  // `message` and, once answered, the answer as it goes to the writer.
  void runRecorded(domain::ActivityRequest request, std::string_view message);
  // Whether the session still wants its activities' answers: until endSession.
  std::function<bool()> wanted() const;

  net::Doorbell wake_;  // rung by every event the writer waits for

  // Why the reader and the writer ended, and the activities started and answered.
  std::optional<Error> readEnd_;             // the read's failure
  std::optional<ws::CloseError> peerClose_;  // the simulator's close behind it, if that ended it
  std::optional<Error> writeFailure_;
  int interruptSignal_ = 0;
  bool ended_ = false;  // endSession has run
  std::uint64_t started_ = 0;
  std::uint64_t answered_ = 0;

 public:
  domain::ActivityRunner* activityRunner;
  const options::GlobalOptions* globalOptions;
  const options::WebsocketOptions* wsOptions;
  ws::Conn* wsConn;
  std::shared_ptr<OutboundQueue> messages;
  SessionContext ctx;
  std::function<void()> cancel;
  // Takes each answered activity when the session is recorded; null otherwise.
  record::Recorder* recorder = nullptr;
};

}  // namespace dramlet::web::internal
