#include "web/internal/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "domain/messages.h"
#include "log/log.h"
#include "record/recorder.h"

namespace dramlet::web::internal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// RFC 6455 section 5.5.1: a close payload starts with the status code, big-endian; 1000 is
// a normal closure.
constexpr std::string_view kCloseNormal{"\x03\xe8", 2};
// After an interrupt, how long the write under way and the close get together; then how long
// the writer waits for the reader's end.
constexpr auto kCloseWait = 1s;

// What the writer waits for besides the queue and the context. Shared with the signal's handler,
// which may still run (cancelled) after the writer has returned, and with a ping beside a
// response.
struct WriterEvents : std::enable_shared_from_this<WriterEvents> {
  WriterEvents(const asio::any_io_executor& executor, net::Doorbell& wake, ws::Conn* conn,
               options::Duration period)
      : executor(executor),
        ticker(executor, [this] { tick(); }),
        // A write that cannot finish (a peer that stopped reading) is cut short: no close frame
        // can follow half a frame.
        grace(executor, [conn] { conn->Drop(); }),
        interrupt(std::in_place, executor),
        wake(wake),
        conn(conn),
        period(period) {}

  void tick();

  asio::any_io_executor executor;
  net::Deadline ticker;  // the next ping's time, `due`
  net::Deadline grace;   // after an interrupt, until the close is out
  std::optional<asio::signal_set> interrupt;
  net::Doorbell& wake;
  ws::Conn* conn;
  options::Duration period;
  ws::TimePoint due{};
  bool stopped = false;
  bool writing = false;  // the writer is writing a response
  bool pinging = false;  // a ping is being written beside that response
  bool tickPending = false;
  int interruptSignal = 0;           // the first interrupt's number, 0 before one
  std::optional<Error> pingFailure;  // of a ping written beside a response
};

// A ping that falls due while a response is being written goes out between the response's
// frames, under its deadline, rather than after the whole response: a peer slow to read a
// long response still gets the ping in time to answer it within the pong wait.
asio::awaitable<void> pingBeside(std::shared_ptr<WriterEvents> events) {
  events->pinging = true;
  const Status written = co_await events->conn->WriteMessage(ws::Opcode::kPing, "");
  events->pinging = false;
  if (events->stopped) co_return;
  if (!written.ok()) {
    events->pingFailure = written.error();
    events->wake.Ring();
    co_return;
  }
  log::Convenience().Debug("ws write", {log::Text("action", "ping")});
}

// Like a periodic ticker with a one-tick buffer: a tick that falls due while one is pending is
// lost, and the ticks keep their phase.
void armTicker(WriterEvents& events, ws::TimePoint due) {
  events.due = due;
  events.ticker.ExpiresAt(due);
}

void WriterEvents::tick() {
  if (stopped) return;
  if (writing && !pinging) {
    asio::co_spawn(executor, pingBeside(shared_from_this()), asio::detached);
  } else if (!tickPending) {
    tickPending = true;
    wake.Ring();
  }
  ws::TimePoint next = net::DeadlineAfter(period, due);
  const ws::TimePoint now = ws::Clock::now();
  if (next <= now) next = net::DeadlineAfter(period * ((now - next) / period + 1), next);
  armTicker(*this, next);
}

// An interrupt is taken whatever the writer is doing: the first one starts the writes' last
// second and wakes the writer; later ones change nothing.
void armInterrupt(const std::shared_ptr<WriterEvents>& events) {
  events->interrupt->async_wait([events](boost::system::error_code ec, int signal) {
    if (ec || events->stopped) return;
    if (events->interruptSignal == 0) {
      events->interruptSignal = signal;
      events->grace.ExpiresAfter(kCloseWait);
      events->wake.Ring();
    }
    armInterrupt(events);
  });
}

// The writer's exit step. Destroying the signal set (not only cancelling its wait) resets the
// signals' actions to their defaults: what was there before the writer took them is put back.
struct StopWriterEvents {
  std::shared_ptr<WriterEvents> events;
  TakenSignals& signals;
  ~StopWriterEvents() {
    events->stopped = true;
    events->ticker.Disarm();
    events->grace.Disarm();
    signals.HandBack([this] { events->interrupt.reset(); });
  }
};

std::string_view signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGINT";
  }
}

bool isExpectedClose(int code) {
  return code == 1000 || code == 1001 || code == ws::kCloseAbnormal;
}

// How a failed read ended the session, as the end record names it.
std::string_view readFailureCause(const Error& error) {
  switch (error.Kind()) {
    case ErrorKind::kTimeout:
      return "no pong in time";
    case ErrorKind::kTooLarge:
      return "message too large";
    case ErrorKind::kProtocol:
      return "protocol error";
    default:
      return "connection lost";
  }
}

}  // namespace

void SessionContext::Cancel() {
  if (done_) return;
  done_ = true;
  watcher_.Ring();
}

websocketClient::websocketClient(const asio::any_io_executor& executor,
                                 domain::ActivityRunner* activityRunner,
                                 const options::GlobalOptions* globalOptions, ws::Conn* wsConn)
    : wake_(executor),
      activityRunner(activityRunner),
      globalOptions(globalOptions),
      wsOptions(&globalOptions->WebSocket),
      wsConn(wsConn),
      messages(std::make_shared<OutboundQueue>([this, executor] {
        // The ring belongs on the session's thread: at once when the activity finished there
        // (ringing only queues the writer's resumption), through the loop's queue otherwise.
        asio::dispatch(executor, [this] { wake_.Ring(); });
      })),
      ctx(wake_),
      cancel([this] { ctx.Cancel(); }) {}

asio::awaitable<void> websocketClient::readMessages() {
  const log::Logger& logger = log::Convenience();
  wsConn->SetReadLimit(wsOptions->MaxMessageSize);
  wsConn->SetReadDeadline(net::LimitAfter(wsOptions->PongWait));
  wsConn->SetPongHandler([this](std::string_view) -> Status {
    wsConn->SetReadDeadline(net::LimitAfter(wsOptions->PongWait));
    if (!ended_) log::Convenience().Debug("ws read", {log::Text("action", "pong")});
    return Ok();
  });

  ws::Message message;  // one buffer for every message read
  for (;;) {
    Status result = co_await wsConn->ReadMessageInto(message);
    // Once the session has ended, what the read brings is neither run nor told.
    if (ended_) co_return;
    if (!result.ok()) {
      peerClose_ = wsConn->PeerClose();
      if (peerClose_ && !isExpectedClose(peerClose_->code)) {
        logger.Error("unexpected close", {log::Err(result.error())});
      }
      readEnd_ = std::move(result).error();
      break;
    }

    Result<domain::ActivityRequest> request = domain::decodeActivityRequest(message.data);
    if (!request.ok()) {
      logger.Error("failed to unmarshal activity request", {log::Err(request.error())});
      continue;
    }
    ++started_;
    if (recorder != nullptr) {
      runRecorded(std::move(request).value(), message.data);
      continue;
    }
    activityRunner->RunMessage(std::move(request).value(), message.data,
                               domain::ActivityDone(
                                   [messages = messages](const domain::ActivityResponse& response) {
                                     messages->Send(domain::ResponseMessage(response));
                                   },
                                   wanted()));
  }

  logger.Debug("ws read", {log::Text("action", "defer")});
  cancel();
}

void websocketClient::runRecorded(domain::ActivityRequest request, std::string_view message) {
  activityRunner->RunMessage(std::move(request), message,
                             domain::ActivityDone(
                                 [messages = messages, recorder = recorder,
                                  pending = record::Recorder::Received(std::string(message))](
                                     const domain::ActivityResponse& response) {
                                   std::string answer = domain::ResponseMessage(response);
                                   recorder->Answered(pending, answer);
                                   messages->Send(std::move(answer));
                                 },
                                 wanted()));
}

std::function<bool()> websocketClient::wanted() const {
  return [messages = messages] { return messages->Connected(); };
}

asio::awaitable<void> websocketClient::writeMessages() {
  const log::Logger& logger = log::Convenience();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const options::Duration period = wsOptions->PingPeriod;
  assert(period > options::Duration::zero());

  TakenSignals signals{SIGINT, SIGTERM, SIGHUP};
  auto events = std::make_shared<WriterEvents>(executor, wake_, wsConn, period);
  boost::system::error_code ignored;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // Started under nohup, the session leaves hang-ups ignored.
    if (signal == SIGHUP && signals.WasIgnored(SIGHUP)) continue;
    events->interrupt->add(signal, ignored);
  }
  armInterrupt(events);
  armTicker(*events, net::DeadlineAfter(period));
  const StopWriterEvents exitStep{events, signals};
  std::vector<std::string> batch;  // kept across turns: its room is reused

  for (;;) {
    // A write that an interrupt cut short, or that failed after it, ends here too.
    if (events->interruptSignal != 0) {
      interruptSignal_ = events->interruptSignal;
      logger.Debug("os interrupt");
      wsConn->SetWriteDeadline(net::LimitAfter(wsOptions->WriteWait));
      const Status closed = co_await wsConn->WriteMessage(ws::Opcode::kClose, kCloseNormal);
      events->grace.Disarm();
      if (!closed.ok()) co_return;
      // The reader normally ends when the peer answers the close.
      const ws::TimePoint giveUp = net::DeadlineAfter(kCloseWait);
      while (!ctx.Done() && co_await wake_.WaitUntil(giveUp)) {
      }
      co_return;
    }

    // A ping beside a response that failed broke the connection: the writes after it fail
    // for that reason, and its failure is the one told.
    if (events->pingFailure) {
      logger.Error("failed to write a message", {log::Err(*events->pingFailure)});
      writeFailure_ = std::move(events->pingFailure);
      co_return;
    }

    if (ctx.Done()) {
      logger.Debug("ws write", {log::Text("action", "done")});
      co_return;
    }

    if (events->tickPending) {
      events->tickPending = false;
      wsConn->SetWriteDeadline(net::LimitAfter(wsOptions->WriteWait));
      const Status written = co_await wsConn->WriteMessage(ws::Opcode::kPing, "");
      if (!written.ok()) {
        if (events->pingFailure || events->interruptSignal != 0) continue;
        logger.Error("failed to write a message", {log::Err(written.error())});
        writeFailure_ = written.error();
        co_return;
      }
      logger.Debug("ws write", {log::Text("action", "ping")});
      continue;
    }

    // The responses that finished meanwhile go out together, several in one write.
    if (messages->TakeAll(batch)) {
      std::erase_if(batch, [](const std::string& m) { return m.empty(); });
      events->writing = true;
      const ws::WriteOutcome written =
          co_await wsConn->WriteMessages(ws::Opcode::kText, batch, wsOptions->WriteWait);
      events->writing = false;
      answered_ += written.written;
      if (!written.status.ok()) {
        if (events->pingFailure || events->interruptSignal != 0) continue;
        logger.Error("failed to write a message", {log::Text("message", batch[written.written]),
                                                   log::Err(written.status.error())});
        writeFailure_ = written.status.error();
        co_return;
      }
      batch.clear();
      continue;
    }

    co_await wake_.WaitUntil();
  }
}

void websocketClient::endSession() {
  ended_ = true;
  messages->Disconnect();
  const log::Logger& logger = log::Structured();
  const auto unanswered = log::Int("unanswered", static_cast<std::int64_t>(started_ - answered_));
  if (interruptSignal_ != 0) {
    logger.Info("session ended", {log::Text("cause", "interrupted"),
                                  log::Text("signal", signalName(interruptSignal_)), unanswered});
  } else if (writeFailure_) {
    logger.Warn("session ended",
                {log::Text("cause", "write failed"), log::Err(*writeFailure_), unanswered});
  } else {
    // The writer returns only after an interrupt, a failed write or the reader's end.
    assert(readEnd_);
    if (!peerClose_) {
      logger.Warn("session ended", {log::Text("cause", readFailureCause(*readEnd_)),
                                    log::Err(*readEnd_), unanswered});
    } else if (peerClose_->code == ws::kCloseAbnormal) {
      logger.Warn("session ended", {log::Text("cause", "end of stream"), unanswered});
    } else {
      logger.Info("session ended", {log::Text("cause", "closed by the simulator"),
                                    log::Int("code", peerClose_->code),
                                    log::Text("reason", peerClose_->reason), unanswered});
    }
  }
}

}  // namespace dramlet::web::internal
