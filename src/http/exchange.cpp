// One exchange, from the URL text to the decoded answer: a connection per request (through a
// proxy where the environment names one), TLS with ALPN for https, the round trip over
// HTTP/1.1 or HTTP/2, then the redirect, cookie and content-coding rules on top.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "http/internal/answer.h"
#include "http/internal/call.h"
#include "http/internal/cookies.h"
#include "http/internal/gzip.h"
#include "http/internal/h2.h"
#include "http/internal/wire.h"
#include "net/address.h"
#include "net/dial.h"
#include "net/loopback.h"
#include "net/tls.h"

namespace dramlet::http::internal {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr int kMaxRedirects = 10;
constexpr auto kKeepAlive = std::chrono::seconds(30);
// Reads start small, for the many short answers, and grow for a long one.
constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kLargestRead = 256 * 1024;
constexpr std::size_t kOneSegment = 16 * 1024;

constexpr std::string_view kTimedOut = "request timed out";
constexpr std::string_view kHeadersNote = " (time limit exceeded while awaiting headers)";
constexpr std::string_view kBodyNote = " (time limit or cancellation while reading body)";

// The answer, or why there is none.
using RoundTrip = Result<WireAnswer>;

// "Post", "Get": the method as failure texts name it.
std::string titleMethod(std::string_view method) {
  std::string out = text::LowerAscii(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Where a hop goes: the request's target, or a Location's.
struct Target {
  std::string url;        // the whole URL text, for Referer and for resolving a Location
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port] as the URL writes it: Host, and failure texts
  std::string host;       // without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query in origin form; "/" when the URL has no path
  std::string_view Path() const { return std::string_view(target).substr(0, target.find('?')); }
};

Error exchangeFailure(const HttpRequest& r, std::string_view cause) {
  return ExchangeFailure(r, Error(std::string(cause)));
}

// The scheme, and the port (the scheme's own when none is given), or why they will not do.
Status checkTarget(const HttpRequest& r, Target& t, std::optional<std::int64_t> port) {
  t.scheme = text::LowerAscii(t.scheme);
  if (t.scheme != "http" && t.scheme != "https") {
    return exchangeFailure(r, "unsupported protocol scheme " + text::Quote(t.scheme));
  }
  if (!port) {
    t.port = t.scheme == "https" ? 443 : 80;
  } else if (*port < 0) {
    return UrlParseError(
        ShownUrl(r), "invalid port " + text::Quote(":" + std::to_string(*port)) + " after host");
  } else if (*port > 65535) {
    return exchangeFailure(r, "dial tcp " + t.authority + ": invalid port");
  } else {
    t.port = static_cast<std::uint16_t>(*port);
  }
  return Ok();
}

// The request's own target, from its values.
Result<Target> targetOf(const HttpRequest& r) {
  const HttpTarget& v = r.target;
  Target t;
  t.scheme = v.scheme;
  t.host = v.host;
  t.authority = v.host.find(':') != std::string::npos ? "[" + v.host + "]" : v.host;
  if (v.port) t.authority.append(":").append(std::to_string(*v.port));
  if (Status checked = checkTarget(r, t, v.port); !checked) return std::move(checked).error();
  t.url = UrlOf(v, v.path);
  t.target = v.path.starts_with('/') ? v.path : "/" + v.path;
  return t;
}

// A Location's target, from its URL text (resolved already, so absolute).
Result<Target> targetOf(const HttpRequest& r, std::string url) {
  auto parsed = net::ParseUrl(url);
  if (!parsed) return exchangeFailure(r, "failed to parse Location header " + text::Quote(url));
  Target t;
  t.scheme = parsed->scheme;
  t.host = parsed->host;
  t.authority = parsed->authority;
  std::optional<std::int64_t> port;
  if (parsed->port && !parsed->port->empty()) {
    // More digits than a port has fail as a port out of range does.
    port = parsed->port->size() > 6 ? 65536 : std::stoll(*parsed->port);
  }
  if (Status checked = checkTarget(r, t, port); !checked) return std::move(checked).error();
  if (!parsed->hasAuthority || t.host.empty()) return UrlParseError(ShownUrl(r), "missing host");
  t.target = std::move(parsed->target);
  t.url = std::move(url);
  return t;
}

Error writeError(const Target& target, const error_code& ec) {
  return Error("write tcp " + target.authority + ": " + net::ReasonText(ec));
}

// Why an answer could not be read: the reader's reason when the stream ended or the bytes were
// wrong, else the connection's.
Error readError(const Target& target, const AnswerReader& reader, const error_code& ec) {
  if (isEndOfStream(ec) || ec == error_code()) return Error(reader.Failure());
  return Error("read tcp " + target.authority + ": " + net::ReasonText(ec));
}

// RFC 9110 section 15.4: the five codes that redirect; the other 3xx are answers.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location resolved against the URL it came from (RFC 3986 section 5).
std::optional<std::string> resolveLocation(const Target& from, std::string_view location) {
  const auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) return std::nullopt;
  if (ref->has_scheme()) return std::string(ref->buffer());
  const auto base = boost::urls::parse_uri(from.url);
  if (!base) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*base, *ref, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

// --- One round trip on a new connection ------------------------------------------------------

class RoundTripper {
 public:
  RoundTripper(Call& call, const Target& target, const net::GetEnv& env)
      : call_(call), target_(target), env_(env) {}

  // `request` stays the caller's until the round trip ends.
  asio::awaitable<RoundTrip> Run(WireRequest&& request) {
    slot_ = (co_await asio::this_coro::cancellation_state).slot();
    // A plain request starts out with the send that tells the connection is up (net::Connect).
    std::string bytes;
    if (target_.scheme != "https") bytes = SerializeH1(request);
    auto transport = co_await connect(request, bytes);
    if (!transport) co_return std::move(transport).error();
    auto& conn = *transport;
    // Kept out of a conditional expression: g++ 12 miscompiles co_await inside one.
    std::optional<RoundTrip> result;
    ExchangeTrace* trace = call_.request().trace.get();
    if (h2_) {
      if (trace != nullptr) trace->heads.push_back(h2Head(request));
      result = co_await RoundTripH2(*conn, request, inBody_);
    } else {
      // Through an HTTP proxy the request names the whole URL (connect rewrote it).
      if (bytes.empty() || forwarded_) bytes = SerializeH1(request);
      if (trace != nullptr) trace->heads.push_back(H1Head(request));
      // The request's fields are let go once written: an exchange may wait long for its answer.
      request = WireRequest();
      result = co_await roundTripH1(*conn, std::move(bytes));
    }
    // Closed as it goes: nothing more is said on it, and the peer learns of it all the same.
    conn.reset();
    co_return std::move(*result);
  }

  // Whether the final answer's head had been read when the round trip failed: a failure in
  // the body is worded without the method and URL.
  bool InBody() const { return inBody_; }

 private:
  // An HTTP/2 request head for a trace, its pseudo-fields named as HTTP/1.1 names them.
  static ExchangeTrace::Head h2Head(const WireRequest& request) {
    ExchangeTrace::Head head{request.method, request.target, "HTTP/2", {}};
    head.fields.reserve(request.fields.size() + 2);
    head.fields.emplace_back("Host", request.authority);
    head.fields.insert(head.fields.end(), request.fields.begin(), request.fields.end());
    if (request.hasBody) {
      head.fields.emplace_back("Content-Length", std::to_string(request.body.size()));
    }
    return head;
  }

  // A limit that passed while an operation was completing finds no operation to cancel: the
  // steps look before they start the next.
  bool stopped() const { return call_.Fired() != Limit::kNone || call_.Abandoned(); }

  // TCP (direct, to an HTTP proxy, or through a tunnel), then TLS for https, each step under
  // its own limit.
  asio::awaitable<Result<std::unique_ptr<net::Transport>>> connect(WireRequest& request,
                                                                   std::string_view first) {
    const bool https = target_.scheme == "https";
    net::DialTarget dial;
    dial.host = target_.host;
    dial.port = target_.port;
    dial.tls = https;
    dial.alpn = net::kAlpnH2AndHttp11;
    dial.trust = call_.request().trust;
    // A body longer than one segment is not held back waiting for the peer's acknowledgements.
    dial.socket = {.keepAlive = kKeepAlive, .noDelay = request.body.size() > kOneSegment};
    // An http target goes through an HTTP proxy as a request that names the whole URL (RFC 9112
    // section 3.2.2); anything else through a tunnel.
    dial.forwardPlain = true;
    dial.getenv = env_;
    if (!https) dial.name = "tcp " + target_.authority;
    dial.onStep = [this](net::DialStep step) { startStep(step); };
    dial.first = first;
    auto dialed = co_await net::Dial(std::move(dial));
    call_.EndStep();
    if (!dialed) co_return std::move(dialed).error();
    firstSent_ = dialed->firstSent;
    if (dialed->forwardProxy) {
      useProxyForm(request, *dialed->forwardProxy);
      forwarded_ = true;
    }
    h2_ = dialed->alpn == "h2";
    co_return std::move(dialed->transport);
  }

  void startStep(net::DialStep step) {
    if (step == net::DialStep::kConnect) {
      call_.StartStep(Limit::kConnect, call_.request().connectTimeout);
    } else {
      call_.StartStep(Limit::kHandshake, call_.request().tlsHandshakeTimeout);
    }
  }

  void useProxyForm(WireRequest& request, const net::ProxyAddress& proxy) {
    request.target = target_.scheme + "://" + target_.authority + target_.target;
    if (proxy.credentials) {
      request.fields.emplace_back(
          "Proxy-Authorization",
          "Basic " + Base64(proxy.credentials->user + ":" + proxy.credentials->password));
      SortCallerFields(request.fields);
    }
  }

  // The failure texts are built outside the coroutines: their frames would keep every
  // temporary for as long as the exchange waits.
  Error writeFailure(const error_code& ec) const { return writeError(target_, ec); }
  Error readFailure(const AnswerReader& reader, const error_code& ec) {
    inBody_ = reader.HeadDone();
    return readError(target_, reader, ec);
  }

  asio::awaitable<RoundTrip> roundTripH1(net::Transport& conn, std::string bytes) {
    if (firstSent_ < bytes.size()) {
      const auto rest = asio::buffer(bytes) + firstSent_;
      if (const error_code ec = (co_await conn.Write(rest, slot_)).ec) co_return writeFailure(ec);
    }
    std::string().swap(bytes);
    AnswerReader reader;
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
    for (;;) {
      if (stopped()) co_return readFailure(reader, asio::error::operation_aborted);
      // Waiting first keeps the buffer unallocated, and spares a read that would find nothing.
      net::IoResult r{co_await conn.WaitReadable(slot_), 0};
      if (!r.ec) {
        if (!buffer) buffer.reset(new char[size = kFirstRead]);
        r = co_await conn.ReadSome(asio::buffer(buffer.get(), size), slot_);
      }
      if (r.ec) {
        if (isEndOfStream(r.ec) && reader.FeedEnd() == AnswerReader::State::kDone) break;
        co_return readFailure(reader, r.ec);
      }
      const auto state = reader.Feed(std::string_view(buffer.get(), r.bytes));
      if (state == AnswerReader::State::kDone) break;
      if (state == AnswerReader::State::kFailed) co_return readFailure(reader, error_code());
      if (r.bytes == size && size < kLargestRead) buffer.reset(new char[size *= 4]);
    }
    co_return reader.Take();
  }

  Call& call_;
  const Target& target_;
  const net::GetEnv& env_;
  asio::cancellation_slot slot_;
  bool h2_ = false;
  bool inBody_ = false;
  bool forwarded_ = false;     // to an HTTP proxy, the request in absolute form
  std::size_t firstSent_ = 0;  // bytes of the request that went out as the connection came up
};

// What an exchange keeps from one hop to the next, and its rules for a hop's answer. Kept out of
// the coroutine, whose frame holds every local it has for as long as the exchange waits.
class Hops {
 public:
  explicit Hops(const HttpRequest& request)
      : r_(request), method_(request.method), hasBody_(request.body.has_value()) {}

  // Takes the request's target; fails when it will not do.
  Status Start() {
    auto target = targetOf(r_);
    if (!target) return std::move(target).error();
    target_ = std::move(*target);
    originHost_ = target_.host;
    originPort_ = target_.port;
    return Ok();
  }

  const Target& target() const { return target_; }

  // The request for the present target.
  WireRequest Request() const {
    WireRequest request;
    request.method = method_;
    request.authority = target_.authority;
    request.target = target_.target;
    request.scheme = target_.scheme;
    request.hasBody = hasBody_;
    if (hasBody_) request.body = *r_.body;
    request.fields.reserve(r_.fields.size() + 4);
    // The caller's User-Agent and Accept-Encoding replace the client's own.
    const std::string* agent = FindField(r_.fields, "User-Agent");
    request.fields.emplace_back("User-Agent", agent != nullptr ? *agent : std::string(kUserAgent));
    const bool credentials = keepsCredentials();
    for (const auto& field : r_.fields) {
      if (isClientField(field.first) || (!credentials && isCredential(field.first))) continue;
      request.fields.push_back(field);
    }
    if (!cookies_.empty()) {
      std::string cookie = cookies_.Header(here(), std::chrono::system_clock::now());
      if (!cookie.empty()) request.fields.emplace_back("Cookie", std::move(cookie));
    }
    if (!referer_.empty()) request.fields.emplace_back("Referer", referer_);
    const std::string* coding = FindField(r_.fields, "Accept-Encoding");
    request.fields.emplace_back("Accept-Encoding", coding != nullptr ? *coding : "gzip");
    SortCallerFields(request.fields);
    return request;
  }

  // The result of the exchange, or nothing when the answer redirects it to a new target.
  // `inBody`: the trip failed after the final answer's head.
  std::optional<HttpResult> Take(RoundTrip trip, bool inBody, Limit fired) {
    if (!trip) {
      if (fired == Limit::kOverall) {
        if (inBody)
          return Error(ErrorKind::kTimeout, std::string(kTimedOut) + std::string(kBodyNote));
        return ExchangeFailure(
            r_, Error(ErrorKind::kTimeout, std::string(kTimedOut) + std::string(kHeadersNote)));
      }
      if (inBody) return std::move(trip).error();
      return ExchangeFailure(r_, std::move(trip).error());
    }
    WireAnswer& answer = *trip;
    const auto now = std::chrono::system_clock::now();
    for (const auto& [name, value] : answer.fields) {
      if (text::EqualFoldAscii(name, "Set-Cookie")) cookies_.Set(value, here(), now);
    }
    const std::string* location = FindField(answer.fields, "Location");
    if (isRedirect(answer.status) && location != nullptr) return redirect(answer, *location);

    const std::string* coding = FindField(answer.fields, "Content-Encoding");
    if (coding != nullptr && *coding == "gzip") {
      auto decoded = Gunzip(answer.body);
      if (!decoded) return std::move(decoded).error();
      answer.body = std::move(*decoded);
    }
    return HttpResponse{answer.status, std::move(answer.body)};
  }

 private:
  CookieTarget here() const {
    return CookieTarget{target_.host, target_.Path(), target_.scheme == "https"};
  }

  static bool isClientField(std::string_view name) {
    return text::EqualFoldAscii(name, "User-Agent") ||
           text::EqualFoldAscii(name, "Accept-Encoding");
  }

  static bool isCredential(std::string_view name) {
    return text::EqualFoldAscii(name, "Authorization") ||
           text::EqualFoldAscii(name, "Proxy-Authorization") ||
           text::EqualFoldAscii(name, "Cookie");
  }

  // The caller's credentials go only where the first request went: the same port, and the same
  // host or, from the loopback interface, any name of it.
  bool keepsCredentials() const {
    if (target_.port != originPort_) return false;
    return text::EqualFoldAscii(target_.host, originHost_) ||
           (net::IsLoopbackHost(originHost_) && net::IsLoopbackHost(target_.host));
  }

  std::optional<HttpResult> redirect(const WireAnswer& answer, const std::string& location) {
    if (redirects_++ == kMaxRedirects) return exchangeFailure(r_, "stopped after 10 redirects");
    auto next = resolveLocation(target_, location);
    if (!next) {
      return exchangeFailure(r_, "failed to parse Location header " + text::Quote(location));
    }
    auto nextTarget = targetOf(r_, std::move(*next));
    if (!nextTarget) return std::move(nextTarget).error();
    // RFC 9110 section 15.4: 301, 302 and 303 repeat a POST as a GET without its body; 307 and
    // 308 repeat the method and the body.
    if (answer.status <= 303 && method_ != "GET" && method_ != "HEAD") {
      method_ = "GET";
      hasBody_ = false;
    }
    // No Referer from an https page to an http one (RFC 9110 section 10.1.3).
    referer_ = target_.scheme == "https" && nextTarget->scheme == "http" ? "" : target_.url;
    if (r_.trace) r_.trace->redirects.push_back({answer.status, location});
    target_ = std::move(*nextTarget);
    return std::nullopt;
  }

  const HttpRequest& r_;
  Target target_;
  std::string originHost_;  // where the first request went
  std::uint16_t originPort_ = 0;
  std::string method_;
  bool hasBody_;
  CookieStore cookies_;
  std::string referer_;
  int redirects_ = 0;
};

// --- The exchange ----------------------------------------------------------------------------

// One exchange, allocated once: its call (request and limits), the rules that carry it from hop
// to hop, and the hop under way, each hop one RoundTripper coroutine on a new connection. The
// exchange deletes itself once it has ended and nothing it started is pending.
class ExchangeRun final : public Call::Listener {
 public:
  ExchangeRun(EngineLoop& loop, HttpRequest request, HttpEngine::Done done)
      : loop_(loop),
        call_(std::move(request), loop.deadlines, *this),
        hops_(call_.request()),
        done_(std::move(done)) {
    loop.running.push_back(call_);
  }

  void Start() {
    starting_ = true;
    if (Status started = hops_.Start(); !started) {
      finish(std::move(started).error());
    } else {
      startHop();
    }
    starting_ = false;
  }

  // A limit passed (the signal has ended the hop's step under way), or the engine abandons the
  // exchange.
  void OnStop() override {
    if (!call_.Abandoned()) return;
    ended_ = true;
    done_ = nullptr;
    release();
  }

 private:
  // Keeps the exchange while a handler it gave the loop is pending, and lets go of it when the
  // handler is destroyed without running (its loop destroyed first).
  class Hold {
   public:
    explicit Hold(ExchangeRun* exchange) : exchange_(exchange) { ++exchange_->pending_; }
    Hold(Hold&& other) noexcept : exchange_(std::exchange(other.exchange_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (exchange_ == nullptr) return;
      --exchange_->pending_;
      exchange_->ended_ = exchange_->ended_ || exchange_->call_.Abandoned();
      exchange_->release();
    }
    ExchangeRun* Take() {
      ExchangeRun* exchange = std::exchange(exchange_, nullptr);
      --exchange->pending_;
      return exchange;
    }

   private:
    ExchangeRun* exchange_;
  };

  void release() {
    if (ended_ && pending_ == 0) delete this;
  }

  void startHop() {
    tripper_.emplace(call_, hops_.target(), loop_.proxyEnv);
    asio::co_spawn(loop_.io, hop(*tripper_, hops_.Request()),
                   asio::bind_cancellation_slot(
                       call_.Slot(), [hold = Hold(this)](const std::exception_ptr& e,
                                                         std::optional<RoundTrip> trip) mutable {
                         hold.Take()->hopDone(e, std::move(trip));
                       }));
  }

  static asio::awaitable<std::optional<RoundTrip>> hop(RoundTripper& tripper, WireRequest request) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await tripper.Run(std::move(request));
  }

  void hopDone(const std::exception_ptr& e, std::optional<RoundTrip> trip) {
    if (ended_) return release();
    if (e || !trip) return finish(ExchangeFailure(call_.request(), Error("exchange failed")));
    const bool inBody = tripper_->InBody();
    tripper_.reset();
    auto result = hops_.Take(std::move(*trip), inBody, call_.Fired());
    if (!result) return startHop();
    finish(std::move(*result));
  }

  // Completions never run inside Submit: an exchange that ends while it starts completes on
  // the loop's next turn.
  void finish(HttpResult result) {
    if (starting_) {
      asio::post(loop_.io, [hold = Hold(this), result = std::move(result)]() mutable {
        ExchangeRun* self = hold.Take();
        if (self->ended_) return self->release();
        self->finish(std::move(result));
      });
      return;
    }
    ended_ = true;
    call_.Leave();
    const Hold hold(this);
    if (auto done = std::move(done_)) done(std::move(result));
  }

  EngineLoop& loop_;
  Call call_;
  Hops hops_;
  HttpEngine::Done done_;
  int pending_ = 0;  // handlers given to the loop and not yet back
  bool starting_ = false;
  bool ended_ = false;
  std::optional<RoundTripper> tripper_;  // the hop under way
};

}  // namespace

std::string UrlOf(const HttpTarget& target, std::string_view path) {
  std::string url = target.scheme + "://";
  if (target.host.find(':') != std::string::npos) {
    url.append("[").append(target.host).append("]");
  } else {
    url.append(target.host);
  }
  if (target.port) url.append(":").append(std::to_string(*target.port));
  if (!path.empty() && path.front() != '/') url += '/';
  return url.append(path);
}

std::string ShownUrl(const HttpRequest& r) {
  return UrlOf(r.target, r.shownPath.empty() ? r.target.path : r.shownPath);
}

Error ExchangeFailure(const HttpRequest& r, Error cause) {
  return Error::Wrap(titleMethod(r.method) + " " + text::Quote(ShownUrl(r)) + ": ",
                     std::move(cause));
}

void StartExchange(EngineLoop& loop, HttpRequest request, HttpEngine::Done done) {
  (new ExchangeRun(loop, std::move(request), std::move(done)))->Start();
}

}  // namespace dramlet::http::internal
