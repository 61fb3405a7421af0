// Fakes for the session tests: a scripted WebSocket connection (no network), an activity
// service, and a logger that keeps the records it is given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "domain/runner.h"
#include "log/log.h"
#include "web/handler.h"
#include "ws/ws.h"

namespace dramlet::web::testing {

// ---- Log records -----------------------------------------------------------------------

struct LogRecord {
  log::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> fields;  // values as text
};

// Keeps every record, and notes from the fakes, in one timeline.
class CaptureLogger final : public log::Logger {
 public:
  CaptureLogger() : Logger(log::Level::kDebug) {}

  std::vector<LogRecord> Records() const;
  // Records with this message.
  std::vector<LogRecord> Find(std::string_view msg) const;
  // Messages of the records and the notes, in order.
  std::vector<std::string> Timeline() const;
  void Note(std::string event);
  void Clear();

 private:
  void write(log::Level level, std::string_view msg, log::Fields fields,
             log::Caller caller) const override;

  mutable std::mutex mu_;
  mutable std::vector<LogRecord> records_;
  mutable std::vector<std::string> timeline_;
};

// The global logger of the test process, installed on first use (before any session starts).
CaptureLogger& TestLog();

// ---- Connection ------------------------------------------------------------------------

class FakeConn;

// What one read gives: its result and, when the peer's close ends it, that close (what
// PeerClose reports from then on).
struct FakeRead {
  FakeRead(ws::Message message) : result(std::move(message)) {}  // NOLINT: implicit by design
  FakeRead(Error error) : result(std::move(error)) {}            // NOLINT

  Result<ws::Message> result;
  std::optional<ws::CloseError> peerClose;
};

// One read: wait `delay`, run `action` (on the session's thread), then return `result`, or,
// without one, wait until the test delivers a result (Deliver) or the connection is closed.
struct ReadStep {
  std::chrono::milliseconds delay{0};
  std::function<void(FakeConn&)> action;
  std::optional<FakeRead> result;
};

// A read that returns `result`.
ReadStep Returns(FakeRead result);
// A read that waits `delay`, runs `action`, then waits for a delivery or the close.
ReadStep Pause(std::chrono::milliseconds delay, std::function<void(FakeConn&)> action);

// A write the connection was asked for while it was open.
struct Write {
  ws::Opcode type;
  std::string payload;
  ws::TimePoint deadline;  // the write deadline in force
};

// What the fake connection saw; outlives it.
struct ConnRecord {
  std::deque<ReadStep> script;
  std::vector<Write> writes;
  std::vector<ws::TimePoint> readDeadlines;  // every SetReadDeadline, in order
  std::optional<std::int64_t> readLimit;
  int closes = 0;
  int drops = 0;
  std::chrono::milliseconds closeTime{0};  // how long Close takes (a TLS close-notify, say)
  // The error of the write with this 0-based index (and of every later write), if any.
  std::function<std::optional<Error>(const Write&, std::size_t index)> failWrite;
  // Each write first runs `beforeWrite` (if set), then takes `writeTime` (cut short by Drop).
  std::function<void(FakeConn&, const Write&)> beforeWrite;
  std::chrono::milliseconds writeTime{0};
  // Runs after each successful write, on the session's thread.
  std::function<void(FakeConn&, const Write&)> afterWrite;
};

class FakeConn final : public ws::Conn {
 public:
  explicit FakeConn(std::shared_ptr<ConnRecord> record) : record_(std::move(record)) {}

  boost::asio::awaitable<Result<ws::Message>> ReadMessage() override;
  std::optional<ws::CloseError> PeerClose() const override { return peerClose_; }
  boost::asio::awaitable<Status> WriteMessage(ws::Opcode type, std::string_view payload) override;
  void SetReadLimit(std::int64_t limit) override { record_->readLimit = limit; }
  void SetReadDeadline(ws::TimePoint deadline) override;
  void SetWriteDeadline(ws::TimePoint deadline) override { writeDeadline_ = deadline; }
  void SetPongHandler(std::function<Status(std::string_view)> handler) override {
    pongHandler_ = std::move(handler);
  }
  boost::asio::awaitable<void> Close() override;
  void Drop() override;

  // What the connection does inside a read when a pong arrives.
  void ReceivePong();
  // Ends the pending read with `result`.
  void Deliver(FakeRead result);
  // Runs `fn` on the session's thread after `delay` (once the connection has been read).
  void After(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  // A read's result; a close it carries becomes PeerClose.
  Result<ws::Message> end(FakeRead read);

  std::shared_ptr<ConnRecord> record_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::optional<boost::asio::steady_timer> wait_;
  boost::asio::steady_timer* busy_ = nullptr;  // the write under way's time, if one is
  std::optional<FakeRead> delivered_;
  std::optional<ws::CloseError> peerClose_;
  std::function<Status(std::string_view)> pongHandler_;
  ws::TimePoint writeDeadline_{};
  bool closed_ = false;
  bool writeFailed_ = false;
};

// A dial that hands out a FakeConn over `record`, keeping the URL it was given.
DialFunc DialFake(std::shared_ptr<ConnRecord> record, std::string* url = nullptr);
// A dial that fails with `error`, handing `refusal` to the caller as the server's answer.
DialFunc DialFailing(Error error, std::optional<ws::HandshakeAnswer> refusal = std::nullopt,
                     std::string* url = nullptr);

FakeRead Text(std::string data);
FakeRead Binary(std::string data);
// The peer's close, as the connection reports it (1006: an end of stream).
FakeRead Closed(int code, std::string reason = "");

// ---- Activity service ------------------------------------------------------------------

// Keeps every request; `onRun` (if set) decides what happens to each, on the reader's thread:
// when, where and with what response the activity completes, if ever. Threads started through
// Spawn are joined by the destructor.
class FakeActivityRunner final : public domain::ActivityRunner {
 public:
  ~FakeActivityRunner() override;

  void RunActivity(domain::ActivityRequest activity, domain::ActivityDone done) override;

  std::vector<domain::ActivityRequest> Requests() const;
  void Spawn(std::function<void()> work);

  std::function<void(const domain::ActivityRequest&, domain::ActivityDone)> onRun;

 private:
  mutable std::mutex mu_;
  std::vector<domain::ActivityRequest> requests_;
  std::vector<std::thread> threads_;
};

// Runs the handler's session; aborts the test process if it has not returned within `limit`.
Status RunBounded(WebHandler& handler, std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace dramlet::web::testing
