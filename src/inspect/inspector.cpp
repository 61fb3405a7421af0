/*
 * Runs the inspector's web server on the session's loop, from checking the address to closing the
 * last connection. Start binds the socket, builds the store, the hub and the State, registers the
 * State as the service's observer and spawns the accept loop. Activity reports go into the store
 * and news of them to the hub, while each connection has its own coroutine that passes requests to
 * the router and acts on the result: an answer, a replay to wait for, or the event stream. These
 * coroutines share the State, whose stopped flag tells them to end once the sockets are closed.
 */
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "inspect/inspect.h"
#include "inspect/internal/hub.h"
#include "inspect/internal/router.h"
#include "inspect/internal/store.h"
#include "inspect/internal/view.h"
#include "net/address.h"
#include "net/loopback.h"
#include "net/transport.h"
#include "record/record.h"
#include "service/activity_service.h"

namespace dramlet::inspect {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Errors come back as the first element of the awaited tuple instead of being thrown.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdle = 60s;  // an idle keep-alive connection is closed after this

// An --inspect value taken apart.
struct Endpoint {
  asio::ip::address ip;
  std::uint16_t port = 0;
  std::string host;  // as the URL and the Host field show it: "127.0.0.1", "[::1]", "localhost"
};

// Used by both CheckAddress and Start, so the two accept the same addresses. The syntax is checked
// before the loopback rule, so that each refusal names its own reason.
Result<Endpoint> parseAddress(std::string_view address) {
  const net::HostPort split = net::SplitHostPort(address);
  if (!split.port) return Error("want HOST:PORT, such as 127.0.0.1:4040");
  const std::optional<std::uint16_t> value = net::ParsePort(*split.port);
  if (!value) return Error("invalid port " + text::Quote(*split.port));
  Endpoint e;
  e.port = *value;
  // Keeps the host as typed, brackets included, by cutting the port and its colon off the end:
  // "[::1]:4040" has 10 characters, less 4 and 1 leaves the 5 of "[::1]".
  e.host = std::string(address.substr(0, address.size() - split.port->size() - 1));
  // A loopback name is not resolved: it stands for the IPv4 loopback address, and only its
  // lower-case spelling goes into the URL.
  if (net::IsLoopbackName(split.host)) {
    e.ip = asio::ip::address_v4::loopback();
    e.host = text::LowerAscii(e.host);
    return e;
  }
  // The split host comes without its brackets, so a difference in length shows they were there: 5
  // against 3 for "[::1]". They are required around an IPv6 address and refused around an IPv4
  // one.
  const bool bracketed = e.host.size() != split.host.size();
  boost::system::error_code ec;
  e.ip = asio::ip::make_address(std::string(split.host), ec);
  if (ec || (e.ip.is_v6() && !bracketed) || (e.ip.is_v4() && bracketed)) {
    return Error("invalid host " + text::Quote(e.host) + " (an IP address, or localhost)");
  }
  if (!net::IsLoopbackHost(split.host)) {
    return Error(text::Quote(e.host) + " is not a loopback address");
  }
  return e;
}

// `bytes` random bytes from OpenSSL's generator, in hex.
Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // RAND_bytes returns 1 only on success; with any other result the buffer must not be used.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Error("inspector token: the random generator failed");
  }
  std::string out;
  out.reserve(bytes * 2);
  // High half first, so the byte 0x3c becomes "3c" and the result has twice as many characters as
  // bytes.
  for (unsigned char b : raw) {
    out += text::kHexLower[b >> 4];
    out += text::kHexLower[b & 15];
  }
  return out;
}

using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

// Copies every string, because Beast's views point into the message. The body is left to the
// caller, which moves it in or marks it as too large.
internal::Request requestOf(const BeastRequest& req) {
  internal::Request r;
  const auto text = [](beast::string_view s) { return std::string(s.data(), s.size()); };
  r.method = text(req.method_string());
  r.target = text(req.target());
  for (const auto& field : req) {
    r.fields.emplace_back(text(field.name_string()), text(field.value()));
  }
  return r;
}

// The version is set before keep_alive, which depends on it to choose the Connection field. Fields
// are inserted, not set, so a repeated name keeps all its values.
BeastResponse responseOf(internal::Answer answer, const BeastRequest& req) {
  BeastResponse res;
  res.version(req.version());
  res.result(answer.status);
  for (const auto& [name, value] : answer.fields) res.insert(name, value);
  res.body() = std::move(answer.body);
  res.keep_alive(req.keep_alive());
  return res;
}

}  // namespace

Status CheckAddress(std::string_view address) {
  Result<Endpoint> e = parseAddress(address);
  if (!e) return std::move(e).error();
  return Ok();
}

// The acceptor and its connections, and the service's observer: rows into the store, news of
// them to the hub.
struct Inspector::State final : service::ActivityObserver,
                                std::enable_shared_from_this<Inspector::State> {
  // The router is built from this->store because the parameter of the same name has been moved
  // from by then; the member store must therefore stay declared before router.
  State(asio::io_context& loop, service::ActivityService& service, tcp::acceptor acceptor,
        std::shared_ptr<internal::Store> store, std::shared_ptr<internal::Hub> hub,
        const std::string& authority, std::string token, const std::string& nonce,
        record::Header recording)
      : loop(loop),
        service(service),
        acceptor(std::move(acceptor)),
        store(std::move(store)),
        hub(std::move(hub)),
        router(*this->store, authority, std::move(token), nonce, std::move(recording)),
        url("http://" + authority + "/") {}

  asio::io_context& loop;
  service::ActivityService& service;
  tcp::acceptor acceptor;
  std::shared_ptr<internal::Store> store;
  std::shared_ptr<internal::Hub> hub;
  internal::Router router;
  std::string url;                                 // "http://127.0.0.1:4040/"
  // The pointers lead to streams living in the frames of serve, which removes each one before its
  // stream is destroyed.
  std::unordered_set<beast::tcp_stream*> streams;  // open connections, closed on stop
  bool stopped = false;

  // The store is updated before the hub is told, as in Finished, so that the next batch holds the
  // change. RowChanged only arms a timer, so a burst of reports costs the pages one event.
  std::uint64_t Started(service::ActivityReport report) override {
    const std::uint64_t seq = store->Add(std::move(report), std::chrono::system_clock::now());
    hub->RowChanged();
    return seq;
  }

  void Finished(std::uint64_t key, const service::ActivityOutcome& outcome) override {
    store->Finish(key, outcome, std::chrono::steady_clock::now());
    hub->RowChanged();
  }

  // Runs the replay and waits for its end: the row's seq (0 when no row was made).
  asio::awaitable<std::uint64_t> replay(internal::StartReplay order) {
    // Wraps the callback of Replay as something to await. The handler can only be moved, so a
    // shared pointer holds it and the callback stays copyable. Capturing order by reference works
    // because it lives in this coroutine's frame, which is suspended meanwhile.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::uint64_t)>(
        [this, &order](auto handler) {
          auto done = std::make_shared<decltype(handler)>(std::move(handler));
          service.Replay(std::move(order.activity), order.seq,
                         [this, done](std::uint64_t seq, const service::ActivityOutcome&) {
                           // Replay may call this before it returns: resume from the loop.
                           asio::post(loop, [done, seq] {
                             // The handler may be called once only, so it is moved out of the
                             // shared holder first.
                             auto resume = std::move(*done);
                             resume(seq);
                           });
                         });
        },
        asio::use_awaitable);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Keeps the State alive until this coroutine ends, even if the Inspector goes first. Being
    // declared first, it is released last, after Forget has used the State.
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    streams.insert(&stream);
    // Takes the stream out of the set on every way out, exceptions included. It is declared after
    // the stream and so destroyed before it, which leaves stop no dangling pointer to close.
    struct Forget {
      State* state;
      beast::tcp_stream* stream;
      ~Forget() { state->streams.erase(stream); }
    } forget{this, &stream};
    // Outlives the single request, since a read may take in bytes of the next one; the parser,
    // good for one message, is made anew each round.
    beast::flat_buffer buffer;
    while (!stopped) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(16u << 10);
      parser.body_limit(router.BodyLimit());
      stream.expires_after(kIdle);
      const auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kAwait);
      // A body over the limit is refused once its head is read (the parser stops at the
      // Content-Length, with the fields read); the rest of it is not read, so the connection
      // ends with the answer.
      const bool tooLarge = ec == bhttp::error::body_limit;
      // Stop may have run during the wait, so the flag is tested again before the request is acted
      // on.
      if ((ec && !tooLarge) || stopped) break;
      BeastRequest req = parser.release();
      internal::Request request = requestOf(req);
      request.bodyTooLarge = tooLarge;
      if (tooLarge) {
        req.keep_alive(false);
      } else {
        request.body = std::move(req.body());
      }
      internal::Routed routed = router.Route(request);
      // The hub writes the stream's own head and events until the page goes or the hub stops; the
      // connection cannot carry another request afterwards.
      if (std::holds_alternative<internal::StartEvents>(routed)) {
        co_await hub->Serve(stream);
        break;
      }
      if (auto* order = std::get_if<internal::StartReplay>(&routed)) {
        // The order is moved out of routed, which then gets the answer for the replay's row; the
        // pointer is not valid after that assignment.
        const std::uint64_t seq = co_await replay(std::move(*order));
        routed = router.Replayed(seq);
      }
      BeastResponse res = responseOf(std::get<internal::Answer>(std::move(routed)), req);
      // A fresh deadline for the write: a long replay may have outlasted the one set before the
      // read.
      stream.expires_after(kIdle);
      const auto [wec, wn] = co_await bhttp::async_write(stream, res, kAwait);
      if (wec || !res.keep_alive()) break;
    }
    // The error is ignored because stop or the peer may have closed the socket already.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    asio::steady_timer pause(loop);
    while (!stopped) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      // Closing the acceptor in stop ends the pending accept with an error, so the flag is tested
      // before that error is taken for a passing failure.
      if (stopped) break;
      if (ec) {
        // Out of descriptors, say: try again in a moment.
        pause.expires_after(100ms);
        // Without the pause, an error that persists would make this loop spin and starve the
        // others on the same thread.
        co_await pause.async_wait(kAwait);
        continue;
      }
      asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
    }
  }

  // The observer goes first, so that no new report reaches a hub being stopped. Closing a socket
  // does not run its handlers on the spot: the waiting coroutines resume later from the loop, so
  // the set does not change while it is walked. A second call does nothing.
  void stop() {
    if (stopped) return;
    stopped = true;
    service.SetObserver(nullptr);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    hub->Stop();
    for (beast::tcp_stream* s : streams) s->socket().close(ignored);
  }
};

Result<std::unique_ptr<Inspector>> Inspector::Start(asio::io_context& loop,
                                                    service::ActivityService& service,
                                                    const Settings& settings) {
  Result<Endpoint> endpoint = parseAddress(settings.address);
  if (!endpoint) {
    return Error("inspector address " + text::Quote(settings.address) + ": " +
                 endpoint.error().Text());
  }
  // Token and nonce are drawn separately, 16 bytes or 32 hex digits each, so that knowing one
  // tells nothing of the other.
  Result<std::string> token = randomHex(16);
  if (!token) return std::move(token).error();
  Result<std::string> nonce = randomHex(16);
  if (!nonce) return std::move(nonce).error();

  tcp::acceptor acceptor(loop);
  const tcp::endpoint at(endpoint->ip, endpoint->port);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec holds the first failure. The option
  // must be set before bind, for a restart to get the same port while old connections linger.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + settings.address + ": " + net::ReasonText(ec));
  // Reads the port back from the socket, since port 0 lets the system choose one. The router and
  // the URL both get this real port.
  const std::string authority =
      endpoint->host + ":" + std::to_string(acceptor.local_endpoint().port());

  auto store = std::make_shared<internal::Store>(
      internal::Limits{settings.bodyBudget, settings.displayCut, settings.maxActivities});
  record::Header recording;
  recording.clientVersion = settings.clientVersion;
  recording.simulator = settings.simulator;
  recording.startedAt = record::FormatTime(std::chrono::system_clock::now());
  // Made before recording is moved into the State, as the hello event shows the same start time as
  // the recording's header.
  auto hub = std::make_shared<internal::Hub>(
      loop, store, internal::HelloJson(settings.simulator, recording.startedAt));
  auto state =
      std::make_shared<State>(loop, service, std::move(acceptor), std::move(store), std::move(hub),
                              authority, std::move(*token), *nonce, std::move(recording));
  // Registered only once nothing can fail with an error return any more, so a failed Start leaves
  // the service without a pointer to a dead State.
  service.SetObserver(state.get());
  asio::co_spawn(loop, state->acceptLoop(), asio::detached);
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Inspector>(new Inspector(std::move(state)));
}

Inspector::Inspector(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Only begins the shutdown: coroutines still suspended hold the State and finish when the loop
// next runs them.
Inspector::~Inspector() { state_->stop(); }

const std::string& Inspector::Url() const { return state_->url; }

}  // namespace dramlet::inspect
