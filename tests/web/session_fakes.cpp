/*
 * Stands in for what surrounds a WebSocket session: the logger, the connection, the dialer and the
 * activity service. The fake connection plays read steps from a shared record and notes there what
 * the session does to it; cancelling its wait timer is how Deliver, Close and Drop wake a parked
 * reader. Logger and activity service lock their state, but the connection takes no lock, so calls
 * on it must not run in parallel. Log messages and noted events share one timeline, which
 * RunBounded prints before aborting a session that overruns its limit.
 */
#include "session_fakes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "base/error.h"

namespace dramlet::web::testing {

namespace asio = boost::asio;

// ---- Log records -----------------------------------------------------------------------

namespace {

std::string fieldText(const log::Field::Ref& value) {
  struct Visitor {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(const Error* e) const { return e->Text(); }
    std::string operator()(log::RecordRef r) const {
      std::string json;
      r.appendJson(json, r.record);
      return json;
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

void CaptureLogger::write(log::Level level, std::string_view msg, log::Fields fields,
                          log::Caller) const {
  LogRecord record{level, std::string(msg), {}};
  for (const log::Field& f : fields) {
    record.fields.emplace_back(std::string(f.key()), fieldText(f.value()));
  }
  // One lock covers both lists, so records and timeline keep the same order when several threads
  // log.
  std::lock_guard lock(mu_);
  records_.push_back(std::move(record));
  timeline_.emplace_back(msg);
}

std::vector<LogRecord> CaptureLogger::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<LogRecord> CaptureLogger::Find(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<LogRecord> found;
  for (const LogRecord& r : records_) {
    if (r.msg == msg) found.push_back(r);
  }
  return found;
}

std::vector<std::string> CaptureLogger::Timeline() const {
  std::lock_guard lock(mu_);
  return timeline_;
}

void CaptureLogger::Note(std::string event) {
  std::lock_guard lock(mu_);
  timeline_.push_back(std::move(event));
}

void CaptureLogger::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
  timeline_.clear();
}

CaptureLogger& TestLog() {
  // The first call installs the logger, so what is logged before it is not captured. Ownership
  // goes to installLogger, and the reference is good only while the object is kept alive there.
  static CaptureLogger* logger = [] {
    auto owned = std::make_shared<CaptureLogger>();
    CaptureLogger* p = owned.get();
    log::installLogger(std::move(owned));
    return p;
  }();
  return *logger;
}

// ---- Connection ------------------------------------------------------------------------

asio::awaitable<Result<ws::Message>> FakeConn::ReadMessage() {
  if (!wait_) {
    executor_ = co_await asio::this_coro::executor;
    wait_.emplace(*executor_);
  }
  // Each wake-up starts over from here: closed first, then a delivered result, then the script. A
  // delivered result thus overtakes the steps still waiting.
  for (;;) {
    if (closed_) co_return Error("use of closed network connection");
    if (delivered_) {
      FakeRead read = std::move(*delivered_);
      delivered_.reset();
      co_return end(std::move(read));
    }
    if (record_->script.empty()) {
      // With the script used up, the reader parks without a deadline until the timer is cancelled;
      // as_tuple makes that a value instead of an exception.
      wait_->expires_at(net::kNoDeadline);
      co_await wait_->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    ReadStep step = std::move(record_->script.front());
    record_->script.pop_front();
    if (step.delay.count() > 0) {
      wait_->expires_after(step.delay);
      co_await wait_->async_wait(asio::as_tuple(asio::use_awaitable));
      // Deliver also cuts the delay short; this step still runs, and if it has its own result, the
      // delivered one waits for the next read.
      if (closed_) continue;
    }
    if (step.action) step.action(*this);
    if (step.result) co_return end(std::move(*step.result));
    // The action may itself have called Deliver or Drop, whose cancel found no wait to end;
    // parking now would lose that wake-up.
    if (!delivered_ && !closed_) {
      wait_->expires_at(net::kNoDeadline);
      co_await wait_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<Status> FakeConn::WriteMessage(ws::Opcode type, std::string_view payload) {
  // Nothing reaches the wire of a closed connection.
  if (closed_) co_return Status(Error("websocket: close sent"));
  Write write{type, std::string(payload), writeDeadline_};
  // Recorded before the outcome is known, so writes also holds messages whose write then fails.
  const std::size_t index = record_->writes.size();
  record_->writes.push_back(write);
  if (record_->beforeWrite) record_->beforeWrite(*this, write);
  if (record_->writeTime.count() > 0 && !closed_) {
    asio::steady_timer busy(co_await asio::this_coro::executor, record_->writeTime);
    // Lets Drop cut this write short. The timer lives in this block, so the pointer is cleared
    // once the wait is over.
    busy_ = &busy;
    co_await busy.async_wait(asio::as_tuple(asio::use_awaitable));
    busy_ = nullptr;
    if (closed_) co_return Status(Error("write tcp: use of closed network connection"));
  }
  if (writeFailed_ || closed_) co_return Status(Error("websocket: close sent"));
  if (record_->failWrite) {
    if (std::optional<Error> error = record_->failWrite(write, index)) {
      writeFailed_ = true;
      co_return Status(*error);
    }
  }
  if (record_->afterWrite) record_->afterWrite(*this, write);
  co_return Ok();
}

void FakeConn::SetReadDeadline(ws::TimePoint deadline) {
  record_->readDeadlines.push_back(deadline);
}

asio::awaitable<void> FakeConn::Close() {
  if (closed_) co_return;
  if (record_->closeTime.count() > 0) {
    asio::steady_timer closing(co_await asio::this_coro::executor, record_->closeTime);
    co_await closing.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ++record_->closes;
  // Set only after closeTime, so reads and writes go on meanwhile; a write caught by it runs its
  // full time and then fails.
  closed_ = true;
  TestLog().Note("conn closed");
  if (wait_) wait_->cancel();
}

// Unlike Close, takes no time and also breaks off a write under way.
void FakeConn::Drop() {
  ++record_->drops;
  closed_ = true;
  TestLog().Note("conn dropped");
  if (busy_ != nullptr) busy_->cancel();
  if (wait_) wait_->cancel();
}

void FakeConn::ReceivePong() {
  if (pongHandler_) {
    Status s = pongHandler_("");
    (void)s;
  }
}

Result<ws::Message> FakeConn::end(FakeRead read) {
  if (read.peerClose) peerClose_ = std::move(read.peerClose);
  return std::move(read.result);
}

// There is one slot: a second result replaces a first that the reader has not yet taken.
void FakeConn::Deliver(FakeRead result) {
  delivered_ = std::move(result);
  if (wait_) wait_->cancel();
}

// Needs executor_, which the first ReadMessage sets. The handler holds the timer, which would
// otherwise be destroyed, and so cancelled, on return.
void FakeConn::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(*executor_, delay);
  timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
    if (!ec) fn();
  });
}

namespace {

using DialResult = Result<std::unique_ptr<ws::Conn>>;

// Arguments come by value because the coroutine body starts only when awaited, when the caller's
// own may be gone.
asio::awaitable<DialResult> dialFake(std::shared_ptr<ConnRecord> record, std::string url,
                                     std::string* seen) {
  if (seen) *seen = url;
  co_return std::unique_ptr<ws::Conn>(std::make_unique<FakeConn>(std::move(record)));
}

asio::awaitable<DialResult> dialFailing(Error error, std::optional<ws::HandshakeAnswer> refusal,
                                        std::string url, ws::DialOptions options,
                                        std::string* seen) {
  if (seen) *seen = url;
  if (refusal && options.refusal != nullptr) *options.refusal = std::move(*refusal);
  co_return error;
}

}  // namespace

DialFunc DialFake(std::shared_ptr<ConnRecord> record, std::string* url) {
  return
      [record, url](std::string u, ws::DialOptions) { return dialFake(record, std::move(u), url); };
}

DialFunc DialFailing(Error error, std::optional<ws::HandshakeAnswer> refusal, std::string* url) {
  return [error, refusal, url](std::string u, ws::DialOptions options) {
    return dialFailing(error, refusal, std::move(u), std::move(options), url);
  };
}

ReadStep Returns(FakeRead result) {
  ReadStep step;
  step.result = std::move(result);
  return step;
}

// Has no result, so after the action the reader parks until Deliver, Close or Drop instead of
// going on to the next step.
ReadStep Pause(std::chrono::milliseconds delay, std::function<void(FakeConn&)> action) {
  ReadStep step;
  step.delay = delay;
  step.action = std::move(action);
  return step;
}

FakeRead Text(std::string data) { return ws::Message{ws::Opcode::kText, std::move(data)}; }
FakeRead Binary(std::string data) { return ws::Message{ws::Opcode::kBinary, std::move(data)}; }
FakeRead Closed(int code, std::string reason) {
  ws::CloseError close{code, std::move(reason)};
  FakeRead read(Error(ErrorKind::kClosed, close.Text()));
  read.peerClose = std::move(close);
  return read;
}

// ---- Activity service ------------------------------------------------------------------

FakeActivityRunner::~FakeActivityRunner() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without the lock, since work still running may need it.
  for (std::thread& t : threads) t.join();
}

void FakeActivityRunner::RunActivity(domain::ActivityRequest activity, domain::ActivityDone done) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(activity);
  }
  // Called without the lock, so that onRun may call Spawn. With no onRun set, done is not called
  // and the activity stays unanswered.
  if (onRun) onRun(activity, std::move(done));
}

std::vector<domain::ActivityRequest> FakeActivityRunner::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeActivityRunner::Spawn(std::function<void()> work) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(work));
}

Status RunBounded(WebHandler& handler, std::chrono::seconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // The predicate covers a session that ends before this wait begins.
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      std::fprintf(stderr, "the session did not end within %lld s; so far:\n",
                   static_cast<long long>(limit.count()));
      for (const std::string& event : TestLog().Timeline()) {
        std::fprintf(stderr, "  %s\n", event.c_str());
      }
      std::abort();
    }
  });
  Status status = handler.ProcessSimulatorMessages();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  // The watchdog uses mu, cv and done by reference, so it must end before they go out of scope.
  watchdog.join();
  return status;
}

}  // namespace dramlet::web::testing
