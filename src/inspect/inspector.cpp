#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "inspect/inspect.h"
#include "inspect/internal/page.h"
#include "inspect/internal/store.h"
#include "inspect/internal/view.h"
#include "json/json.h"
#include "net/transport.h"
#include "service/activity_service.h"

namespace dramlet::inspect {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kFlushEvery = 250ms;  // rows changed are sent in batches, at most this often
constexpr auto kFiguresEvery = 1s;   // the figures, while a page follows the events
constexpr auto kIdle = 60s;          // an idle keep-alive connection is closed after this
constexpr auto kEventWrite = 30s;    // a page that takes longer to read its events is dropped
constexpr std::size_t kMaxBacklog = 8u << 20;  // events waiting for one page; beyond, it is dropped
constexpr std::size_t kSnapshotRows = 2000;    // the rows a page gets when it connects
constexpr std::size_t kSnapshotBatch = 500;

// An --inspect value taken apart.
struct Endpoint {
  asio::ip::address ip;
  std::uint16_t port = 0;
  std::string host;  // as the URL and the Host field show it: "127.0.0.1", "[::1]", "localhost"
};

Result<Endpoint> parseAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("want HOST:PORT, such as 127.0.0.1:4040");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() ||
      value > 65535) {
    return Error("invalid port " + text::Quote(port));
  }
  Endpoint e;
  e.port = static_cast<std::uint16_t>(value);
  e.host = std::string(host);
  if (text::EqualFoldAscii(host, "localhost")) {
    e.ip = asio::ip::address_v4::loopback();
    e.host = "localhost";
    return e;
  }
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  e.ip = asio::ip::make_address(std::string(host), ec);
  if (ec || (e.ip.is_v6() && !bracketed) || (e.ip.is_v4() && bracketed)) {
    return Error("invalid host " + text::Quote(e.host) + " (an IP address, or localhost)");
  }
  if (!e.ip.is_loopback()) return Error(text::Quote(e.host) + " is not a loopback address");
  return e;
}

// `bytes` random bytes from OpenSSL's generator, in hex.
Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Error("inspector token: the random generator failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string replaceOnce(std::string text, std::string_view what, std::string_view with) {
  const std::size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// "/activities/17" or "/activities/17/replay": the seq and whether it is the replay.
std::optional<std::pair<std::uint64_t, bool>> activityTarget(std::string_view path) {
  constexpr std::string_view kPrefix = "/activities/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  std::uint64_t seq = 0;
  const auto parsed = std::from_chars(path.data(), path.data() + path.size(), seq);
  if (parsed.ec != std::errc() || parsed.ptr == path.data()) return std::nullopt;
  const std::string_view rest(parsed.ptr, static_cast<std::size_t>(path.end() - parsed.ptr));
  if (rest.empty()) return std::make_pair(seq, false);
  if (rest == "/replay") return std::make_pair(seq, true);
  return std::nullopt;
}

using Response = bhttp::response<bhttp::string_body>;

Response answer(unsigned version, bhttp::status status, std::string_view type, std::string body) {
  Response res(status, version);
  res.set(bhttp::field::content_type, type);
  res.set(bhttp::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response plain(unsigned version, bhttp::status status, std::string body) {
  return answer(version, status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

// The body posted, back to what the service posts.
json::Body bodyOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Result<json::Value> v = json::ReadValue(text);
  if (!v) return std::nullopt;
  if (auto* object = std::get_if<json::Object>(&v->get())) return std::move(*object);
  return std::nullopt;
}

// One page following the events.
struct EventClient {
  explicit EventClient(const asio::any_io_executor& ex) : wake(ex) {}
  std::string backlog;
  asio::steady_timer wake;  // cancelled to wake the writer
  bool gone = false;
};

}  // namespace

std::optional<std::string> CheckAddress(std::string_view address) {
  Result<Endpoint> e = parseAddress(address);
  if (!e) return e.error().Text();
  return std::nullopt;
}

struct Inspector::State final : service::ActivityObserver,
                                std::enable_shared_from_this<Inspector::State> {
  State(asio::io_context& loop, service::ActivityService& service, Settings settings)
      : loop(loop),
        service(service),
        settings(std::move(settings)),
        store(internal::Limits{this->settings.bodyBudget, this->settings.displayCut,
                               this->settings.maxActivities}),
        acceptor(loop),
        flushTimer(loop),
        figuresTimer(loop) {}

  asio::io_context& loop;
  service::ActivityService& service;
  Settings settings;
  internal::Store store;
  tcp::acceptor acceptor;
  std::string authority;  // the one Host field accepted: "127.0.0.1:4040"
  std::string origin;     // "http://127.0.0.1:4040"
  std::string url;        // "http://127.0.0.1:4040/"
  std::string token;      // asked of a replay
  std::string page;       // with the token and the nonce
  std::string nonce;
  std::string startedAt;
  std::vector<std::shared_ptr<EventClient>> clients;
  std::unordered_set<beast::tcp_stream*> streams;  // open connections, closed on stop
  asio::steady_timer flushTimer;
  asio::steady_timer figuresTimer;
  bool flushArmed = false;
  bool figuresArmed = false;
  bool stopped = false;

  // --- ActivityObserver -----------------------------------------------------------------

  std::uint64_t Started(service::ActivityReport report) override {
    const std::uint64_t seq = store.Add(std::move(report), std::chrono::system_clock::now());
    scheduleFlush();
    return seq;
  }

  void Finished(std::uint64_t key, const service::ActivityOutcome& outcome) override {
    store.Finish(key, outcome, std::chrono::steady_clock::now());
    scheduleFlush();
  }

  // --- Events ---------------------------------------------------------------------------

  void scheduleFlush() {
    if (clients.empty() || flushArmed || stopped) return;
    flushArmed = true;
    flushTimer.expires_after(kFlushEvery);
    flushTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->flushArmed = false;
      if (ec || self->stopped) return;
      const std::vector<const internal::Record*> rows = self->store.TakeChanged();
      if (!rows.empty()) self->broadcast("rows", internal::RowsJson(rows));
    });
  }

  void armFigures() {
    if (clients.empty() || figuresArmed || stopped) return;
    figuresArmed = true;
    figuresTimer.expires_after(kFiguresEvery);
    figuresTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->figuresArmed = false;
      if (ec || self->stopped) return;
      self->broadcast(
          "stats", internal::FiguresJson(self->store.FiguresAt(std::chrono::steady_clock::now())));
      self->armFigures();
    });
  }

  static std::string event(std::string_view name, std::string_view data) {
    std::string out = "event: ";
    out += name;
    out += "\ndata: ";
    out += data;  // JSON written by us: no line breaks
    out += "\n\n";
    return out;
  }

  void broadcast(std::string_view name, std::string_view data) {
    const std::string text = event(name, data);
    for (const auto& c : clients) {
      if (c->gone) continue;
      if (c->backlog.size() + text.size() > kMaxBacklog) {
        c->gone = true;  // it reconnects, and starts again from a snapshot
      } else {
        c->backlog += text;
      }
      c->wake.cancel();
    }
  }

  std::string snapshot() const {
    std::string out = event("hello", internal::HelloJson(settings.simulator, startedAt));
    const auto& records = store.Records();
    const std::size_t first = records.size() > kSnapshotRows ? records.size() - kSnapshotRows : 0;
    std::vector<const internal::Record*> batch;
    for (std::size_t i = first; i < records.size(); i += kSnapshotBatch) {
      batch.clear();
      for (std::size_t j = i; j < records.size() && j < i + kSnapshotBatch; ++j) {
        batch.push_back(&records[j]);
      }
      out += event("rows", internal::RowsJson(batch));
    }
    out += event("stats", internal::FiguresJson(store.FiguresAt(std::chrono::steady_clock::now())));
    return out;
  }

  asio::awaitable<void> serveEvents(beast::tcp_stream& stream) {
    auto self = shared_from_this();
    auto client = std::make_shared<EventClient>(stream.get_executor());
    client->backlog =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n" +
        snapshot();
    clients.push_back(client);
    store.Track(true);
    armFigures();
    while (!client->gone && !stopped) {
      if (client->backlog.empty()) {
        client->wake.expires_at(asio::steady_timer::time_point::max());
        co_await client->wake.async_wait(kAwait);
        continue;
      }
      std::string out;
      out.swap(client->backlog);
      stream.expires_after(kEventWrite);
      const auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kAwait);
      if (ec) break;
    }
    std::erase(clients, client);
    if (clients.empty()) store.Track(false);
  }

  // --- Requests -------------------------------------------------------------------------

  // The request names this server's own address: a page loaded from any other name (DNS
  // rebinding) gets nothing.
  bool fromHere(const bhttp::request<bhttp::string_body>& req) const {
    const auto host = req.find(bhttp::field::host);
    return host != req.end() && text::EqualFoldAscii(host->value(), authority);
  }

  asio::awaitable<Response> respond(const bhttp::request<bhttp::string_body>& req) {
    const unsigned v = req.version();
    if (!fromHere(req)) {
      co_return plain(v, bhttp::status::forbidden, "forbidden: the Host must be " + authority);
    }
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/") {
      if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
        co_return notAllowed(v, "GET");
      }
      Response res = answer(v, bhttp::status::ok, "text/html; charset=utf-8", page);
      res.set("Content-Security-Policy",
              "default-src 'none'; script-src 'nonce-" + nonce +
                  "'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
      co_return res;
    }
    const auto activity = activityTarget(path);
    if (!activity) co_return plain(v, bhttp::status::not_found, "not found");
    const auto [seq, replay] = *activity;
    if (!replay) {
      if (req.method() != bhttp::verb::get) co_return notAllowed(v, "GET");
      const internal::Record* r = store.Find(seq);
      if (r == nullptr) co_return unknown(v, seq);
      co_return answer(v, bhttp::status::ok, "application/json",
                       internal::DetailJson(*r, store.DisplayCut()));
    }
    if (req.method() != bhttp::verb::post) co_return notAllowed(v, "POST");
    const auto given = req.find("X-Inspector-Token");
    if (given == req.end() || given->value().size() != token.size() ||
        CRYPTO_memcmp(given->value().data(), token.data(), token.size()) != 0) {
      co_return plain(v, bhttp::status::forbidden, "forbidden: missing or wrong token");
    }
    const auto from = req.find(bhttp::field::origin);
    if (from != req.end() && from->value() != origin) {
      co_return plain(v, bhttp::status::forbidden, "forbidden: foreign origin");
    }
    co_return co_await replayActivity(v, seq);
  }

  asio::awaitable<Response> replayActivity(unsigned v, std::uint64_t seq) {
    auto self = shared_from_this();
    const internal::Record* r = store.Find(seq);
    if (r == nullptr) co_return unknown(v, seq);
    if (r->requestBody.dropped) {
      co_return plain(v, bhttp::status::conflict, "the request body is no longer kept");
    }
    domain::ActivityRequest activity = r->request;
    activity.Body = bodyOf(r->requestBody.text);

    struct Wait {
      explicit Wait(asio::io_context& loop) : timer(loop) {}
      asio::steady_timer timer;
      std::optional<std::uint64_t> key;
    };
    auto wait = std::make_shared<Wait>(loop);
    service.Replay(std::move(activity), seq,
                   [wait](std::uint64_t key, const service::ActivityOutcome&) {
                     wait->key = key;
                     wait->timer.cancel();
                   });
    if (!wait->key) {
      wait->timer.expires_at(asio::steady_timer::time_point::max());
      co_await wait->timer.async_wait(kAwait);
    }
    const internal::Record* replayed = wait->key ? store.Find(*wait->key) : nullptr;
    if (replayed == nullptr)
      co_return plain(v, bhttp::status::gone, "the replay is no longer kept");
    co_return answer(v, bhttp::status::ok, "application/json",
                     internal::DetailJson(*replayed, store.DisplayCut()));
  }

  static Response notAllowed(unsigned v, std::string_view allow) {
    Response res = plain(v, bhttp::status::method_not_allowed, "method not allowed");
    res.set(bhttp::field::allow, allow);
    return res;
  }

  static Response unknown(unsigned v, std::uint64_t seq) {
    return plain(v, bhttp::status::not_found,
                 "activity " + std::to_string(seq) + " is no longer kept");
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    streams.insert(&stream);
    struct Forget {
      State* state;
      beast::tcp_stream* stream;
      ~Forget() { state->streams.erase(stream); }
    } forget{this, &stream};
    beast::flat_buffer buffer;
    while (!stopped) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(16u << 10);
      parser.body_limit(16u << 10);
      stream.expires_after(kIdle);
      const auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kAwait);
      if (ec || stopped) break;
      const bhttp::request<bhttp::string_body> req = parser.release();
      const std::string_view target(req.target().data(), req.target().size());
      const bool events =
          req.method() == bhttp::verb::get && target.substr(0, target.find('?')) == "/events";
      if (events && fromHere(req)) {
        co_await serveEvents(stream);
        break;
      }
      Response res = co_await respond(req);
      res.keep_alive(req.keep_alive());
      if (req.method() == bhttp::verb::head) res.body().clear();
      stream.expires_after(kIdle);
      const auto [wec, wn] = co_await bhttp::async_write(stream, res, kAwait);
      if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    asio::steady_timer pause(loop);
    while (!stopped) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (stopped) break;
      if (ec) {
        // Out of descriptors, say: try again in a moment.
        pause.expires_after(100ms);
        co_await pause.async_wait(kAwait);
        continue;
      }
      asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
    }
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    service.SetObserver(nullptr);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    flushTimer.cancel();
    figuresTimer.cancel();
    for (const auto& c : clients) {
      c->gone = true;
      c->wake.cancel();
    }
    for (beast::tcp_stream* s : streams) s->socket().close(ignored);
  }
};

Result<std::unique_ptr<Inspector>> Inspector::Start(asio::io_context& loop,
                                                    service::ActivityService& service,
                                                    Settings settings) {
  Result<Endpoint> endpoint = parseAddress(settings.address);
  if (!endpoint)
    return Error("inspector address " + text::Quote(settings.address) + ": " +
                 endpoint.error().Text());
  auto state = std::make_shared<State>(loop, service, std::move(settings));
  const tcp::endpoint at(endpoint->ip, endpoint->port);
  boost::system::error_code ec;
  state->acceptor.open(at.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(at, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error("listen tcp " + state->settings.address + ": " + net::ReasonText(ec));
  }
  const std::uint16_t port = state->acceptor.local_endpoint().port();
  state->authority = endpoint->host + ":" + std::to_string(port);
  state->origin = "http://" + state->authority;
  state->url = state->origin + "/";
  Result<std::string> token = randomHex(16);
  if (!token) return std::move(token).error();
  Result<std::string> nonce = randomHex(16);
  if (!nonce) return std::move(nonce).error();
  state->token = std::move(*token);
  state->nonce = std::move(*nonce);
  state->page = replaceOnce(replaceOnce(std::string(internal::kPage), "{{TOKEN}}", state->token),
                            "{{NONCE}}", state->nonce);
  state->startedAt = internal::Rfc3339Millis(std::chrono::system_clock::now());
  service.SetObserver(state.get());
  asio::co_spawn(loop, state->acceptLoop(), asio::detached);
  return std::unique_ptr<Inspector>(new Inspector(std::move(state)));
}

Inspector::Inspector(std::shared_ptr<State> state) : state_(std::move(state)) {}

Inspector::~Inspector() { state_->stop(); }

const std::string& Inspector::Url() const { return state_->url; }

}  // namespace dramlet::inspect
