#include "net/dial.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/address.h"
#include "net/deadline.h"
#include "ws/internal/conn.h"
#include "ws/internal/handshake.h"
#include "ws/ws.h"

namespace dramlet::ws {
namespace {

namespace asio = boost::asio;
using net::IoResult;
using net::Transport;

using DialResult = Result<std::unique_ptr<Conn>>;

Error malformedUrlError() { return Error("malformed ws or wss URL"); }
Error timeoutError(std::string_view stage) {
  return Error(ErrorKind::kTimeout, std::string(stage) + ": i/o timeout");
}
Error cutShortError() {
  return Error(ErrorKind::kClosed, "websocket: unexpected EOF in the handshake answer");
}

struct Target {
  bool secure = false;
  std::string host;  // name or IP literal, without brackets
  std::uint16_t port = 0;
  std::string hostHeader;  // host[:port] as the URL writes it
  std::string requestTarget;
};

Result<Target> parseTarget(std::string_view text) {
  auto parsed = net::ParseUrl(text);
  if (!parsed) return malformedUrlError();
  const net::Url& u = *parsed;
  Target t;
  if (u.scheme == "ws") {
    t.secure = false;
  } else if (u.scheme == "wss") {
    t.secure = true;
  } else {
    return malformedUrlError();
  }
  if (u.hasUserInfo || !u.hasAuthority) return malformedUrlError();
  t.host = u.host;
  if (t.host.empty()) return malformedUrlError();
  t.port = t.secure ? 443 : 80;
  if (u.port) {
    const auto port = net::ParsePort(*u.port);
    if (!port) return malformedUrlError();
    t.port = *port;
  }
  t.hostHeader = u.authority;
  t.requestTarget = u.target;
  return t;
}

// What the dial and its steps share: the steps may finish after Dial has returned.
struct DialShared {
  explicit DialShared(const asio::any_io_executor& ex) : done(ex), limit(ex) {}
  net::Doorbell done;   // rung when the result is in
  net::Deadline limit;  // the one time limit of the whole dial, bound to its steps
  std::optional<DialResult> result;
  // What a time-out interrupts, for its error text; empty while net::Dial runs, which words
  // its own.
  std::string stage;
};

class Dialer {
 public:
  Dialer(Target target, net::GetEnv getenv, HandshakeAnswer* refusal,
         std::shared_ptr<DialShared> shared)
      : target_(std::move(target)),
        getenv_(std::move(getenv)),
        refusal_(refusal),
        shared_(std::move(shared)) {}

  // Leaves the result in the shared state.
  asio::awaitable<void> Run() { shared_->result.emplace(co_await steps()); }

 private:
  asio::awaitable<DialResult> steps() {
    co_await asio::this_coro::throw_if_cancelled(false);
    slot_ = (co_await asio::this_coro::cancellation_state).slot();
    net::DialTarget dial;
    dial.host = target_.host;
    dial.port = target_.port;
    dial.tls = target_.secure;
    // Each frame is written whole: holding a small one back until the peer acknowledges the
    // last would only delay the answers behind it.
    dial.socket.noDelay = true;
    dial.getenv = getenv_;
    auto dialed = co_await net::Dial(std::move(dial));
    if (!dialed) co_return std::move(dialed).error();
    std::unique_ptr<Transport> transport = std::move(dialed->transport);
    const std::string& name = transport->Name();

    const std::string key = internal::NewKey();
    const std::string request =
        internal::UpgradeRequest(target_.requestTarget, target_.hostHeader, key);
    shared_->stage = "write " + name;
    const IoResult w = co_await transport->Write(asio::buffer(request), slot());
    if (w.ec) co_return failed(Error("write " + name + ": " + net::ReasonText(w.ec)));

    shared_->stage = "read " + name;
    internal::AnswerParser answer;
    std::string buffer(4096, '\0');
    std::string rest;
    while (answer.state() == internal::AnswerParser::State::kNeedMore) {
      const IoResult r = co_await transport->ReadSome(asio::buffer(buffer), slot());
      if (r.ec) {
        if (r.ec == asio::error::eof || r.ec == asio::ssl::error::stream_truncated) {
          co_return failed(cutShortError());
        }
        co_return failed(Error("read " + name + ": " + net::ReasonText(r.ec)));
      }
      const std::string_view got(buffer.data(), r.bytes);
      const std::size_t used = answer.Feed(got);
      rest = std::string(got.substr(used));
    }
    if (answer.state() == internal::AnswerParser::State::kFailed) {
      co_return failed(Error(ErrorKind::kProtocol, answer.error()));
    }

    if (Status upgraded = internal::CheckAnswer(answer, key); !upgraded) {
      // A 101 answer has no body: the collector asks for none.
      std::string body = co_await readBody(*transport, answer, std::move(rest));
      transport->Close();
      if (refusal_ != nullptr) *refusal_ = HandshakeAnswer{answer.StatusCode(), std::move(body)};
      co_return std::move(upgraded).error();
    }
    co_return internal::NewConn(std::move(transport), rest);
  }

  // The coroutine's own slot: the dial's time limit cancels whatever step is running.
  asio::cancellation_slot slot() { return slot_; }

  Error failed(Error e) {
    if (shared_->limit.Fired()) return timeoutError(shared_->stage);
    return e;
  }

  // What the refusal's body holds, read within the dial's time limit; a failure to read it
  // only shortens it.
  asio::awaitable<std::string> readBody(Transport& transport, const internal::AnswerParser& answer,
                                        std::string rest) {
    internal::BodyCollector body(answer);
    body.Feed(rest);
    std::string buffer(internal::kMaxAnswerBody, '\0');
    while (!body.Done()) {
      const IoResult r = co_await transport.ReadSome(asio::buffer(buffer), slot());
      if (r.ec) break;
      body.Feed(std::string_view(buffer.data(), r.bytes));
    }
    co_return body.Body();
  }

  Target target_;
  net::GetEnv getenv_;
  HandshakeAnswer* refusal_;
  std::shared_ptr<DialShared> shared_;
  asio::cancellation_slot slot_;
};

}  // namespace

asio::awaitable<DialResult> Dial(std::string url, DialOptions options) {
  Result<Target> target = parseTarget(url);
  if (!target) co_return std::move(target).error();

  auto ex = co_await asio::this_coro::executor;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto shared = std::make_shared<DialShared>(ex);
  shared->limit.ExpiresAfter(options.handshakeTimeout);
  // The steps run as a coroutine of their own, bound to the limit, so that it cancels whichever
  // one is under way, the proxy layer's included. Its completion only records the result and
  // wakes this coroutine through `done`, instead of resuming it from inside the finished steps.
  auto dialer = std::make_shared<Dialer>(std::move(*target), std::move(options.getenv),
                                         options.refusal, shared);
  asio::co_spawn(
      ex, [dialer]() { return dialer->Run(); },
      asio::bind_cancellation_slot(shared->limit.Slot(), [shared](const std::exception_ptr& e) {
        if (e || !shared->result) {
          shared->result.emplace(shared->limit.Fired() && !shared->stage.empty()
                                     ? timeoutError(shared->stage)
                                     : Error("websocket: dial failed"));
        }
        // A late limit must not reach the finished steps' operations.
        shared->limit.Disarm();
        shared->limit.Slot().clear();
        shared->done.Ring();
      }));
  while (!shared->result) {
    co_await shared->done.WaitUntil();
    // Woken without a result: the caller is being cancelled; so is the dial.
    if (!shared->result) shared->limit.Cancel();
  }
  shared->limit.Disarm();
  // A program whose loop ends with its last operation (the echo client's) may end here.
  shared->limit.Queue().ReleaseWhenIdle();
  co_return std::move(*shared->result);
}

}  // namespace dramlet::ws
