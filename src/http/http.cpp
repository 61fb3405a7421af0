#include "http/http.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <climits>
#include <thread>

#include "base/text.h"
#include "http/internal/call.h"

namespace dramlet::http {
namespace {

namespace asio = boost::asio;

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hostCharAllowed(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

// --- Calls ----------------------------------------------------------------------------------

namespace internal {

Call::Call(HttpRequest request, net::DeadlineQueue& deadlines, Listener& listener)
    : request_(std::move(request)),
      listener_(listener),
      overall_(deadlines, [this] { expire(Limit::kOverall); }),
      step_(deadlines, [this] { expire(stepLimit_); }) {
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
  return std::move(*result);
}

// --- Public helpers -------------------------------------------------------------------------

Status CheckHostPort(std::string_view hostport) {
  for (const char c : hostport) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Error("invalid control character in URL");
  }
  if (hostport.empty()) return Error("missing host");
  std::string_view host = hostport, suffix;
  std::size_t end = std::string_view::npos;
  if (hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close != std::string_view::npos && close + 1 < hostport.size()) end = close + 1;
  } else {
    end = hostport.rfind(':');
  }
  if (end != std::string_view::npos) {
    host = hostport.substr(0, end);
    suffix = hostport.substr(end);
  }
  if (!suffix.empty() && (!suffix.starts_with(':') || !allDigits(suffix.substr(1)))) {
    return Error("invalid port " + text::Quote(suffix) + " after host");
  }
  if (!host.empty() && host.front() == '[' && host.back() != ']')
    return Error("missing ']' in host");
  for (const char c : host) {
    if (!hostCharAllowed(static_cast<unsigned char>(c))) {
      return Error("invalid character " + text::Quote(std::string(1, c)) + " in host name");
    }
  }
  if (host.empty()) return Error("missing host");
  return Ok();
}

std::chrono::nanoseconds TimeLimit(std::int64_t minutes) {
  constexpr std::int64_t kMaxMinutes = INT64_MAX / 60'000'000'000;
  if (minutes <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::minutes(std::min(minutes, kMaxMinutes));
}

Error UrlParseError(std::string_view url, std::string_view reason) {
  return Error("parse " + text::Quote(url) + ": " + std::string(reason));
}

}  // namespace dramlet::http
