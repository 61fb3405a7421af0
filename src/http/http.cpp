#include "http/http.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "base/text.h"
#include "http/internal/call.h"

namespace dramlet::http {
namespace {

namespace asio = boost::asio;

}  // namespace

// --- Calls ----------------------------------------------------------------------------------

namespace internal {

Call::Call(HttpRequest request, net::DeadlineQueue& deadlines, Listener& listener)
    : request_(std::move(request)),
      listener_(listener),
      overall_(deadlines, [this] { expire(Limit::kOverall); }),
      step_(deadlines, [this] { expire(stepLimit_); }) {
  // One duration for every exchange of an engine: its deadlines pass in the order armed.
  if (request_.timeout.count() > 0) overall_.ExpiresAfter(request_.timeout);
}

void Call::StartStep(Limit limit, std::chrono::nanoseconds after) {
  stepLimit_ = limit;
  if (!left_ && after.count() > 0) step_.ExpiresAfter(after);
}

void Call::expire(Limit limit) {
  if (fired_ != Limit::kNone) return;
  fired_ = limit;
  overall_.Disarm();
  step_.Disarm();
  signal_.emit(asio::cancellation_type::terminal);
  listener_.OnStop();
}

void Call::Leave() {
  overall_.Disarm();
  step_.Disarm();
  running.unlink();
  left_ = true;
}

void Call::Abandon() {
  Leave();
  abandoned_ = true;
  signal_.emit(asio::cancellation_type::terminal);
  listener_.OnStop();
}

}  // namespace internal

// --- The engine -----------------------------------------------------------------------------

struct HttpEngine::Impl {
  // Thread mode only: the engine's own loop and the thread that runs it. Declared first so that
  // the loop outlives everything that waits on it.
  std::unique_ptr<asio::io_context> ownLoop;
  std::thread thread;
  internal::EngineLoop loop;

  explicit Impl(asio::io_context* sharedLoop)
      : ownLoop(sharedLoop == nullptr ? std::make_unique<asio::io_context>(1) : nullptr),
        loop{
            sharedLoop == nullptr ? *ownLoop : *sharedLoop,
            net::DeadlineQueue::Of((sharedLoop == nullptr ? *ownLoop : *sharedLoop).get_executor()),
            {}} {
    if (ownLoop) {
      thread = std::thread([this] {
        auto work = asio::make_work_guard(*ownLoop);
        ownLoop->run();
      });
    }
  }

  // Thread mode: ends the loop's thread, from the owner's. Done before the last reference goes:
  // a task the thread runs may hold one, and the thread cannot join itself.
  void stopThread() {
    if (!thread.joinable()) return;
    ownLoop->stop();
    thread.join();
  }

  ~Impl() {
    stopThread();
    while (!loop.running.empty()) loop.running.front().Abandon();
    loop.deadlines.ReleaseWhenIdle();
  }
};

HttpEngine::HttpEngine() : impl_(std::make_shared<Impl>(nullptr)) {}
HttpEngine::HttpEngine(asio::io_context& loop) : impl_(std::make_shared<Impl>(&loop)) {}
HttpEngine::~HttpEngine() { impl_->stopThread(); }

void HttpEngine::Submit(HttpRequest request, Done done) {
  if (impl_->loop.io.get_executor().running_in_this_thread()) {
    internal::StartExchange(impl_->loop, std::move(request), std::move(done));
    return;
  }
  asio::post(impl_->loop.io, [engine = std::weak_ptr<Impl>(impl_), request = std::move(request),
                              done = std::move(done)]() mutable {
    if (auto impl = engine.lock()) {
      internal::StartExchange(impl->loop, std::move(request), std::move(done));
    }
  });
}

HttpResult Fetch(HttpRequest request) {
  asio::io_context loop(1);
  std::optional<HttpResult> result;
  HttpEngine engine(loop);
  engine.Submit(std::move(request), [&](HttpResult r) {
    result.emplace(std::move(r));
    loop.stop();
  });
  loop.run();
  // An exchange always completes, the loop running until it has: nothing else stops it.
  if (!result) return Error(ErrorKind::kCancelled, "exchange ended without an answer");
  return std::move(*result);
}

// --- Public helpers -------------------------------------------------------------------------

std::chrono::nanoseconds TimeLimit(std::int64_t minutes) {
  if (minutes <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::minutes(std::min(minutes, net::kMaxLimitMinutes));
}

Error UrlParseError(std::string_view url, std::string_view reason) {
  return Error("parse " + text::Quote(url) + ": " + std::string(reason));
}

}  // namespace dramlet::http
