// relay mode: the simulator's side of a session, as a load generator.
#include <dirent.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/throwaway_ca.h"
#include "relay/faults.h"
#include "relay/load.h"

namespace dramlet::bench {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

constexpr std::string_view kSessionPrefix = "/v1/simulator/";
constexpr std::string_view kSessionSuffix = "/clientconnections";
constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr auto kCloseTime = std::chrono::seconds(5);
constexpr size_t kErrorsKept = 10;

// The values index Session::byKind, which has four places, so a further kind needs a longer array.
// In the fault soak these kinds are not consulted; Fault takes their place.
enum class Kind : uint8_t { kFast, kSlow, kFail, kBig };

// What to send: the activity numbered i (from 1) is of kind KindOf(i).
struct Plan {
  int64_t c = 1;
  int64_t n = 1000;                      // 0: no count limit
  std::chrono::nanoseconds issueFor{0};  // 0: no time limit on issuing
  int64_t resourcePort = 0;
  std::string path = "/";
  int64_t slowEvery = 0;
  int64_t slowPort = 0;
  std::string slowPath = "/";
  int64_t failEvery = 0;
  int64_t failPort = 0;
  int64_t bigEvery = 0;
  int64_t bigBytes = 0;
  int64_t rate = 0;  // activities a second at most; 0: as fast as answers come
  std::chrono::milliseconds ping{0};
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds linger{0};
  std::chrono::seconds timeout{600};

  // The fault soak: every activity's local answer chosen by ChooseFault from `seed`, the
  // activities sent `burst` at a time (`burst` 0: `c` kept outstanding), each burst followed by
  // `burstGap` of quiet once only hanging activities are left.
  bool faults = false;
  uint64_t seed = 1;
  FaultPorts faultPorts;
  int64_t burst = 0;
  std::chrono::milliseconds burstGap{2000};
  std::chrono::milliseconds readPause{0};  // no reading for this long from each burst's start
  std::chrono::seconds clientTimeout{60};  // the client's overall limit, which ends a hang
  std::chrono::seconds awaitClose{0};      // > 0: the client closes the session, not us
  std::string watchPidFile;                // the client's pid, to sample its RSS and descriptors

  // The order of the tests settles a number that several intervals share: with failEvery 10 and
  // slowEvery 5, activity 10 is kFail while 5 and 15 are kSlow. Session::check calls this again
  // for the answer, so the result must depend on nothing but i and the plan.
  Kind KindOf(int64_t i) const {
    if (failEvery > 0 && i % failEvery == 0) return Kind::kFail;
    if (slowEvery > 0 && i % slowEvery == 0) return Kind::kSlow;
    if (bigEvery > 0 && i % bigEvery == 0) return Kind::kBig;
    return Kind::kFast;
  }

  // When activity i may be sent: at once, or paced at `rate` activities a second.
  Clock::time_point DueAt(Clock::time_point loadStart, int64_t i) const {
    if (rate <= 0) return loadStart;
    // The first activity is due at once. At rate 200, activity 3 is due 2 * 1000000000 / 200 ns =
    // 10 ms after the start. Due times follow from the number alone, so one late send does not
    // shift those after it.
    return loadStart + std::chrono::nanoseconds((i - 1) * int64_t{1000000000} / rate);
  }

  static int64_t expectedStatus(Kind kind) { return kind == Kind::kFail ? 500 : 200; }

  // Called when the activity is sent, not when it is queued, so a long outbox holds numbers and no
  // message texts. json::serialize supplies the quotes and escapes of the path.
  std::string Message(int64_t i) const {
    if (faults) {
      // The choice is not stored: issue, this method and checkFault each ask ChooseFault again
      // with the same seed, number and ports. The three calls have to agree, or the counters and
      // the expected answer would not match what was sent.
      FaultActivity a = ChooseFault(seed, i, faultPorts);
      std::string id = std::to_string(i);
      return "{\"id\":\"" + id + "\",\"verb\":\"POST\",\"port\":" + std::to_string(a.port) +
             ",\"path\":" + json::serialize(json::string(a.path)) + ",\"body\":{\"n\":" + id + "}}";
    }
    Kind kind = KindOf(i);
    int64_t port = kind == Kind::kSlow ? slowPort : kind == Kind::kFail ? failPort : resourcePort;
    const std::string& p = kind == Kind::kSlow ? slowPath : path;
    std::string id = std::to_string(i);
    std::string out;
    out.reserve(kind == Kind::kBig ? static_cast<size_t>(bigBytes) + 8 : 96);
    out += "{\"id\":\"" + id + "\",\"verb\":\"POST\",\"port\":" + std::to_string(port) +
           ",\"path\":" + json::serialize(json::string(p)) + ",\"body\":{\"n\":" + id;
    if (kind == Kind::kBig) {
      out += ",\"pad\":\"";
      size_t whole = out.size() + 3;  // the closing quote and two braces
      // The padding brings the entire message, not just its body, to bigBytes. If whole is 80 and
      // bigBytes is 1000, 920 characters are added; with bigBytes at 80 or less the pad stays
      // empty and the message keeps its natural length.
      if (static_cast<size_t>(bigBytes) > whole)
        out.append(static_cast<size_t>(bigBytes) - whole, 'x');
      out += "\"";
    }
    out += "}}";
    return out;
  }
};

// Opens and closes the file for each event, so the line has left this process's buffer when the
// call returns and another process can read it. Without --events the path is empty and nothing is
// written.
void appendEvent(const std::string& path, std::string_view event) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << event << " " << UnixMicros() << "\n";
}

// What /proc tells of the client; -1 where it could not be read (no pid yet, or gone).
struct ClientFigures {
  int64_t rssKb = -1;
  int64_t hwmKb = -1;
  int64_t fds = -1;
};

// The pid file is read again for each sample, so it may appear after the tool has started. A
// missing file or a process that is gone leaves fields at -1 and is no error.
ClientFigures sampleClient(const std::string& pidFile) {
  ClientFigures out;
  std::ifstream in(pidFile);
  int64_t pid = 0;
  if (!(in >> pid) || pid <= 0) return out;
  std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  std::string key;
  int64_t value = 0;
  // Reads word by word: for the line "VmRSS: 5120 kB" the key matches, the second read takes 5120,
  // and kB then passes as a key that matches nothing.
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) out.rssKb = value;
    if (key == "VmHWM:" && status >> value) out.hwmKb = value;
  }
  // One entry stands for one open descriptor, with . and .. skipped. The count starts from 0 only
  // once the directory has opened, so -1 still tells that it could not be read.
  if (DIR* fds = opendir((dir + "/fd").c_str())) {
    out.fds = 0;
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') ++out.fds;
    }
    closedir(fds);
  }
  return out;
}

std::string figuresJson(const ClientFigures& f) {
  return "{\"rss_kb\":" + std::to_string(f.rssKb) + ",\"hwm_kb\":" + std::to_string(f.hwmKb) +
         ",\"fds\":" + std::to_string(f.fds) + "}";
}

// The state that a session's coroutines share: the reader (readAnswers), the writer (runSession
// and the loops it awaits) and the ping ticker. They need no locks because one thread runs them
// and they change places only at a co_await; a test and the update after it must therefore have no
// co_await between them. An activity is a number from 1 that issue queues, sendNext stamps and
// sends, and check marks as answered.
struct Session {
  explicit Session(TlsStream&& stream)
      : ws(std::move(stream)), wake(ws.get_executor()), readTimer(ws.get_executor()) {}

  // Ends a pending wait early so that the waiter looks at the state again. With no wait pending it
  // has no effect, and nothing is lost: the writer tests the state right before it goes to sleep,
  // with no co_await in between.
  void notify() { wake.cancel(); }

  // A zero plan.n or plan.issueFor lifts that limit. issued includes activities still in the
  // outbox, so a paced queue cannot carry the total past n.
  bool canIssue(const Plan& plan, Clock::time_point now) const {
    if (stopIssuing) return false;
    if (plan.n > 0 && issued >= plan.n) return false;
    return plan.issueFor.count() == 0 || now - loadStart < plan.issueFor;
  }

  // The caller must have asked canIssue first. The vectors are indexed by activity number, so slot
  // 0 stays unused and the size is issued + 1. Nothing is sent here; the writer takes the number
  // from the outbox.
  void issue(const Plan& plan) {
    ++issued;
    sentAt.resize(static_cast<size_t>(issued) + 1);
    state.resize(static_cast<size_t>(issued) + 1, 0);
    outbox.push_back(issued);
    if (plan.faults) {
      Fault f = ChooseFault(plan.seed, issued, plan.faultPorts).fault;
      ++faultIssued[static_cast<size_t>(f)];
      // Counted from the moment of queueing and taken down in checkFault, so pendingOther at 0
      // tells runBursts that no activity but the hanging ones is still owed an answer.
      ++(f == Fault::kHang ? pendingHang : pendingOther);
    }
  }

  void fault(std::string text) {
    // The count goes on past kErrorsKept while the texts stop there, which bounds the memory of a
    // long run with many errors. push_back copies the text, so the move below can still use it.
    ++errors;
    if (errorTexts.size() < kErrorsKept) errorTexts.push_back(text);
    if (firstError.empty()) firstError = std::move(text);
  }

  // An activity answered in the fault soak: the status and body its fault predicts, and for a
  // hang no sooner than the client's limit.
  void checkFault(const Plan& plan, int64_t i, int64_t status, const json::value* body,
                  Clock::duration took) {
    FaultActivity a = ChooseFault(plan.seed, i, plan.faultPorts);
    auto kind = static_cast<size_t>(a.fault);
    // Done before the answer is judged, so that a wrong answer also lets the burst settle.
    --(a.fault == Fault::kHang ? pendingHang : pendingOther);
    ExpectedAnswer want = ExpectAnswer(a, i);
    std::string what;
    // The order matters: the later branches call get_string, which needs a string body, and the
    // time is looked at last, so a hang's answer that is both wrong and early is reported as
    // wrong.
    if (body == nullptr || !body->is_string()) {
      what = "no body string";
    } else if (status != want.status || body->get_string() != want.body) {
      std::string_view got = body->get_string();
      what = "status " + std::to_string(status) + " body " +
             json::serialize(json::string(got.substr(0, 300))) +
             (got.size() > 300 ? "... (" + std::to_string(got.size()) + " bytes)" : "") +
             ", expected " + std::to_string(want.status) + " " +
             json::serialize(json::string(std::string_view(want.body).substr(0, 300))) +
             (want.body.size() > 300 ? "... (" + std::to_string(want.body.size()) + " bytes)" : "");
    } else if (a.fault == Fault::kHang && took < plan.clientTimeout) {
      what = "answered after " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
             " ms, before the client's limit";
    }
    if (what.empty()) return;
    ++faultWrong[kind];
    fault("id " + std::to_string(i) + " (" + std::string(FaultName(a.fault)) + " " + a.path +
          "): " + what);
  }

  // Checks one answer: valid JSON with the id of an activity in flight and its expected status.
  void check(const Plan& plan, std::string_view text, Clock::time_point now) {
    // With an error code, bad JSON does not throw. The pointers below are then null one after
    // another, so a single test covers text that does not parse, a value that is no object and a
    // missing field.
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    const json::value* id = o ? o->if_contains("id") : nullptr;
    const json::value* status = o ? o->if_contains("statusCode") : nullptr;
    const json::value* body = o ? o->if_contains("body") : nullptr;
    if (!id || !id->is_string() || !status || !status->is_int64()) {
      // For this and the two refusals below, done does not change, because no activity can be
      // marked as answered. One whose proper answer never arrives is still counted as unanswered
      // at the end.
      return fault("malformed answer: " + std::string(text.substr(0, 200)));
    }
    std::string_view idText = id->get_string();
    int64_t i = 0;
    // from_chars stops at the first character that is no digit, so end is compared with the end of
    // the text: 12x yields 12 but is refused. The range test has to come before the state lookup,
    // whose index it guards. State 0 means still queued, so an answer to it is refused as well.
    auto [end, err] = std::from_chars(idText.data(), idText.data() + idText.size(), i);
    if (err != std::errc() || end != idText.data() + idText.size() || i < 1 || i > issued ||
        state[static_cast<size_t>(i)] == 0) {
      return fault("answer for an unknown id: " + std::string(idText));
    }
    if (state[static_cast<size_t>(i)] == 2) {
      return fault("second answer for id " + std::string(idText));
    }
    // An answer with a wrong status or body counts as done too, and the mistake is recorded
    // separately. Otherwise keepOutstanding would wait for that activity until the deadline.
    state[static_cast<size_t>(i)] = 2;
    ++done;
    lastAnswer = now;
    // Runs from just before the write, as stamped by sendNext, to the completed read. Time spent
    // in the outbox, for instance under --rate, is not included.
    latencyNs.push_back((now - sentAt[static_cast<size_t>(i)]).count());
    if (plan.faults) {
      return checkFault(plan, i, status->get_int64(), body, now - sentAt[static_cast<size_t>(i)]);
    }
    Kind kind = plan.KindOf(i);
    ++byKind[static_cast<size_t>(kind)];
    if (status->get_int64() != Plan::expectedStatus(kind)) {
      fault("id " + std::string(idText) + ": status " + std::to_string(status->get_int64()) +
            ", expected " + std::to_string(Plan::expectedStatus(kind)));
    }
  }

  WsStream ws;
  net::steady_timer wake;  // cancelled whenever the writer has something new to look at
  // Separate from wake, so that notify() does not cut a read pause short.
  net::steady_timer readTimer;
  Clock::time_point readPausedUntil;
  std::vector<int64_t> backlogBytes;  // waiting in the socket at the end of each read pause
  std::deque<int64_t> outbox;
  bool pingDue = false;
  bool readerDone = false;
  bool writeFailed = false;
  bool stopIssuing = false;
  std::string readerEnd;
  std::vector<Clock::time_point> sentAt;  // by activity number
  std::vector<uint8_t> state;             // 0 queued, 1 sent, 2 answered
  int64_t issued = 0;
  int64_t done = 0;
  int64_t errors = 0;
  std::string firstError;
  std::vector<std::string> errorTexts;
  int64_t byKind[4] = {0, 0, 0, 0};
  int64_t faultIssued[kFaultKinds] = {};
  int64_t faultWrong[kFaultKinds] = {};
  int64_t answerBytes = 0;
  int64_t pendingHang = 0;   // hang activities sent and not answered
  int64_t pendingOther = 0;  // the other activities issued and not answered
  int64_t pings = 0;
  int64_t pongs = 0;
  std::vector<int64_t> latencyNs;
  Clock::time_point loadStart;
  Clock::time_point lastAnswer;
};

// Waits until `ready()` holds or `until` passes.
template <typename Ready>
awaitable<void> waitUntil(Session& s, Clock::time_point until, Ready ready) {
  // The loop is needed because wake is also cancelled for reasons that leave ready() false, such
  // as an answer. Whoever makes ready() true has to call notify(), or the change goes unnoticed
  // until the time is up. There can be one waiter at a time, since expires_at cancels a wait
  // already pending on the timer.
  while (!ready() && Clock::now() < until) {
    s.wake.expires_at(until);
    boost::system::error_code ec;
    co_await s.wake.async_wait(net::redirect_error(use_awaitable, ec));
  }
}

// Runs beside the writer for the whole session. It shares ownership so that the Session outlives
// the last pending read, while plan refers into the Relay, which must outlive the running loop.
awaitable<void> readAnswers(std::shared_ptr<Session> s, const Plan& plan) {
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    // Looked at between messages, so a read already waiting when a burst starts still completes
    // first. During the sleep, answers pile up in the kernel's receive buffer, and once that is
    // full they wait on the client's side.
    if (s->readPausedUntil > Clock::now()) {
      s->readTimer.expires_at(s->readPausedUntil);
      co_await s->readTimer.async_wait(net::redirect_error(use_awaitable, ec));
      int pending = 0;
      // Counts bytes in the kernel's socket buffer, still encrypted and framed, without what the
      // TLS and WebSocket layers have already taken in.
      if (ioctl(beast::get_lowest_layer(s->ws).socket().native_handle(), FIONREAD, &pending) == 0)
        s->backlogBytes.push_back(pending);
    }
    co_await s->ws.async_read(buffer, net::redirect_error(use_awaitable, ec));
    if (ec) {
      // A close frame received counts even when the TLS shutdown after it fails.
      s->readerEnd =
          ec == websocket::error::closed || s->ws.reason().code != websocket::close_code::none
              ? "close " + std::to_string(s->ws.reason().code)
              : ec.message();
      break;
    }
    Clock::time_point now = Clock::now();
    auto data = buffer.cdata();
    s->answerBytes += static_cast<int64_t>(data.size());
    s->check(plan, std::string_view(static_cast<const char*>(data.data()), data.size()), now);
    // Without this the next message would be appended to the current one. check has copied what it
    // keeps.
    buffer.consume(buffer.size());
    // One message in and one activity out keeps the number outstanding steady. With bursts the
    // issuing is left to runBursts.
    if (plan.burst == 0 && s->canIssue(plan, now)) s->issue(plan);
    s->notify();
  }
  s->readerDone = true;
  s->notify();
}

// Sets a flag instead of sending, so that pings and activities leave through the writer one at a
// time. A tick that finds the flag still set adds nothing: a writer held up for three periods
// sends one ping afterwards, not three.
awaitable<void> tickPings(std::shared_ptr<Session> s, std::chrono::milliseconds period) {
  net::steady_timer timer(s->ws.get_executor());
  Clock::time_point next = Clock::now() + period;
  while (!s->readerDone && !s->stopIssuing) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
    next += period;
    s->pingDue = true;
    s->notify();
  }
}

// Accepts connections until one of them becomes the session, runs the load on it and stops the
// io_context; ExitCode is meant to be read after run() has returned. The coroutines use this
// object through its pointer, so it must stay in place while the loop runs.
class Relay {
 public:
  Relay(net::io_context& ioc, ssl::context& tls, Plan plan, std::string events)
      : ioc_(ioc), tls_(tls), plan_(std::move(plan)), events_(std::move(events)) {}

  awaitable<void> Accept(tcp::acceptor acceptor) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      int64_t acceptedAt = UnixMicros();
      net::co_spawn(ioc_, serve(std::move(socket), acceptedAt), [this](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::cerr << "dramlet-load: connection: " << ex.what() << std::endl;
        }
        // Before a session has started, an exception costs that connection alone and accepting
        // goes on. A session that breaks off would leave the loop running with nothing left to
        // stop it, so it is stopped here with status 2.
        if (sessionStarted_ && !finished_) {
          finished_ = true;
          exitCode_ = 2;
          ioc_.stop();
        }
      });
    }
  }

  bool SessionStarted() const { return sessionStarted_; }
  int ExitCode() const { return exitCode_; }

 private:
  // The strict comparison demands a token of at least one character and keeps prefix and suffix
  // from overlapping. Together they have 32 characters, so /v1/simulator/t/clientconnections with
  // 33 is just long enough.
  static bool isSessionPath(std::string_view target) {
    return target.size() > kSessionPrefix.size() + kSessionSuffix.size() &&
           target.starts_with(kSessionPrefix) && target.ends_with(kSessionSuffix);
  }

  // A connection that only handshakes and hangs up (a tls-probe) ends here quietly.
  awaitable<void> serve(tcp::socket socket, int64_t acceptedAt) {
    socket.set_option(tcp::no_delay(true));
    TlsStream stream(beast::tcp_stream(std::move(socket)), tls_);
    // One deadline for the TLS handshake and the reading of the request together, as it is not
    // renewed between the two.
    beast::get_lowest_layer(stream).expires_after(kHandshakeTime);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server,
                                    net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (!websocket::is_upgrade(req) || !isSessionPath(req.target()) || sessionStarted_) {
      http::response<http::string_body> res(http::status::not_found, req.version());
      res.set(http::field::content_type, "text/plain");
      res.body() = "no such endpoint\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
      co_return;
    }
    // Set with no co_await since the test above, so two upgrade requests arriving together cannot
    // both pass; the later one gets the 404.
    sessionStarted_ = true;
    // The deadline set for the handshake is still running and would cut the session off after
    // kHandshakeTime. From here the WebSocket stream's own timeout option takes over.
    beast::get_lowest_layer(stream).expires_never();
    co_await runSession(std::move(stream), std::move(req), acceptedAt);
    finished_ = true;
    ioc_.stop();
  }

  awaitable<void> runSession(TlsStream stream, http::request<http::string_body> req,
                             int64_t acceptedAt) {
    auto s = std::make_shared<Session>(std::move(stream));
    // Bounds the opening and closing handshakes, but sets no idle timeout and no automatic pings,
    // so a quiet session stays open and the pings sent are those of tickPings.
    s->ws.set_option(
        websocket::stream_base::timeout{kHandshakeTime, websocket::stream_base::none(), false});
    s->ws.read_message_max(64 << 20);
    s->ws.auto_fragment(false);
    // A plain pointer, because the callback is stored inside the Session's own stream: a
    // shared_ptr here would keep the Session alive through itself. The callback runs during reads,
    // as pongs are handled there.
    s->ws.control_callback([raw = s.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++raw->pongs;
    });
    co_await s->ws.async_accept(req, use_awaitable);
    int64_t openedAt = UnixMicros();
    appendEvent(events_, "connected");

    // Started before the idle wait, so that a client closing during that time is noticed and its
    // control frames are handled.
    net::co_spawn(ioc_, readAnswers(s, plan_), net::detached);
    auto readerDone = [&s] { return s->readerDone; };
    if (plan_.idle.count() > 0) co_await waitUntil(*s, Clock::now() + plan_.idle, readerDone);

    s->loadStart = Clock::now();
    s->lastAnswer = s->loadStart;
    appendEvent(events_, "load-start");
    if (plan_.ping.count() > 0) net::co_spawn(ioc_, tickPings(s, plan_.ping), net::detached);

    // The timeout is added to the issuing time: --seconds 60 with --timeout-s 600 puts the
    // deadline 660 s after the load's start.
    const Clock::time_point deadline = s->loadStart + plan_.issueFor + plan_.timeout;
    bool timedOut =
        plan_.burst > 0 ? co_await runBursts(*s, deadline) : co_await keepOutstanding(*s, deadline);
    // Keeps the reader from issuing more on late answers, and ends tickPings at its next tick.
    s->stopIssuing = true;
    int64_t unanswered = s->issued - s->done;
    if (unanswered > 0) {
      // Each missing answer is an error, but a single text describes them together, which is why
      // fault(), with its one error per text, is not used.
      s->errors += unanswered;
      std::string text = std::to_string(unanswered) + " activities unanswered (" +
                         (timedOut ? std::string("timed out") : "session ended: " + s->readerEnd) +
                         ")";
      if (s->errorTexts.size() < kErrorsKept) s->errorTexts.push_back(text);
      if (s->firstError.empty()) s->firstError = std::move(text);
    }
    ClientFigures idleEnd;
    if (plan_.faults && !s->readerDone) {
      // Once everything has been answered, the client is back to idle.
      co_await waitUntil(*s, Clock::now() + plan_.burstGap, readerDone);
      idleEnd = sampleClient(plan_.watchPidFile);
    }
    if (s->readerDone) appendEvent(events_, "session-ended");
    appendEvent(events_, "load-done");
    if (plan_.linger.count() > 0) co_await waitUntil(*s, Clock::now() + plan_.linger, readerDone);

    if (plan_.awaitClose.count() > 0 && !s->readerDone) {
      co_await waitUntil(*s, Clock::now() + plan_.awaitClose, readerDone);
      if (!s->readerDone) s->fault("the client did not close the session");
    }
    if (!s->readerDone) {
      // Bounded: a client that never answers the close loses its connection after kCloseTime.
      net::steady_timer guard(ioc_);
      guard.expires_after(kCloseTime);
      guard.async_wait([raw = s.get(), keep = s](boost::system::error_code ec) {
        // Closing the socket makes the pending close and read fail, so the waiting coroutines can
        // finish. The copy in keep holds the Session until this handler has run; a cancelled guard
        // arrives with ec set and leaves the socket alone.
        if (!ec && !raw->readerDone) beast::get_lowest_layer(raw->ws).socket().close(ec);
      });
      boost::system::error_code ec;
      co_await s->ws.async_close(websocket::close_code::normal,
                                 net::redirect_error(use_awaitable, ec));
      // The reader ends on its own, apart from async_close, so it is given time to store readerEnd
      // before the report is built.
      co_await waitUntil(*s, Clock::now() + kCloseTime, readerDone);
      guard.cancel();
    }

    Report report;
    report.mode = "relay";
    report.c = plan_.c;
    report.n = s->done;
    // Measured to the last answer, so that lingering and closing do not lower the rate.
    report.seconds = std::chrono::duration<double>(s->lastAnswer - s->loadStart).count();
    report.latencyNs = std::move(s->latencyNs);
    report.errors = s->errors;
    report.Add("tcp_accept_unix_us", acceptedAt);
    report.Add("ws_open_unix_us", openedAt);
    if (plan_.slowEvery > 0) report.Add("slow", s->byKind[static_cast<size_t>(Kind::kSlow)]);
    if (plan_.failEvery > 0) report.Add("failing", s->byKind[static_cast<size_t>(Kind::kFail)]);
    if (plan_.bigEvery > 0) report.Add("big", s->byKind[static_cast<size_t>(Kind::kBig)]);
    if (plan_.ping.count() > 0) {
      report.Add("pings", s->pings);
      report.Add("pongs", s->pongs);
    }
    if (plan_.faults) addFaultFigures(report, *s, idleEnd);
    if (!s->firstError.empty()) report.AddText("first_error", s->firstError);
    std::cout << FormatReport(report) << std::endl;
    exitCode_ = report.errors == 0 ? 0 : 1;
  }

  // Keeps plan_.c activities outstanding (each answer issues the next) until the plan's count
  // or time is used up and everything is answered. True when the deadline passed first.
  awaitable<bool> keepOutstanding(Session& s, Clock::time_point deadline) {
    // Tested at loadStart itself, so the time limit cannot cut the first filling short, while --n
    // can: c 50 with n 20 queues 20.
    for (int64_t k = 0; k < plan_.c && s.canIssue(plan_, s.loadStart); ++k) s.issue(plan_);
    while (!s.readerDone) {
      Clock::time_point now = Clock::now();
      // `done` counts every answer to an activity in flight, a wrong status included.
      if (s.outbox.empty() && s.done >= s.issued && !s.canIssue(plan_, now)) break;
      if (now >= deadline) co_return true;
      boost::system::error_code ec;
      // A due ping goes ahead of queued activities. For these it is enough to look at the front of
      // the outbox, because due times do not fall as the numbers rise.
      if (s.pingDue) {
        s.pingDue = false;
        ++s.pings;
        co_await s.ws.async_ping({}, net::redirect_error(use_awaitable, ec));
      } else if (!s.outbox.empty() && plan_.DueAt(s.loadStart, s.outbox.front()) <= now) {
        co_await sendNext(s, ec);
      } else {
        // Wake for the next paced send, or when issuing stops by time alone (no answer would
        // wake the writer then); answers and pings wake it early.
        Clock::time_point until = deadline;
        if (!s.outbox.empty()) until = std::min(until, plan_.DueAt(s.loadStart, s.outbox.front()));
        if (plan_.issueFor.count() > 0 && now < s.loadStart + plan_.issueFor) {
          until = std::min(until, s.loadStart + plan_.issueFor);
        }
        s.wake.expires_at(until);
        co_await s.wake.async_wait(net::redirect_error(use_awaitable, ec));
        // Skips the test of ec below: a wait cut short by notify() also sets an error, and that is
        // no failed write.
        continue;
      }
      if (ec) {
        s.fault("write: " + ec.message());
        break;
      }
    }
    co_return false;
  }

  awaitable<void> sendNext(Session& s, boost::system::error_code& ec) {
    int64_t i = s.outbox.front();
    s.outbox.pop_front();
    std::string message = plan_.Message(i);
    // State and time must be set before the write. The reader runs while the write is suspended,
    // and an answer read before it resumes would otherwise be refused as an unknown id.
    s.state[static_cast<size_t>(i)] = 1;
    s.sentAt[static_cast<size_t>(i)] = Clock::now();
    s.ws.text(true);
    // net::buffer refers to the text without copying it; message stays alive in this coroutine's
    // frame until the write has completed.
    co_await s.ws.async_write(net::buffer(message), net::redirect_error(use_awaitable, ec));
  }

  // The writer's part while waiting for `done()`: pings when due, then queued activities at once.
  // Returns when `done()` holds, `until` passes, the reader ends or a write fails.
  template <typename Done>
  awaitable<void> pump(Session& s, Clock::time_point until, Done done) {
    // The return does not say which condition ended the loop, so callers test readerDone,
    // writeFailed and the clock themselves.
    while (!s.readerDone && !s.writeFailed && !done() && Clock::now() < until) {
      boost::system::error_code ec;
      if (s.pingDue) {
        s.pingDue = false;
        ++s.pings;
        co_await s.ws.async_ping({}, net::redirect_error(use_awaitable, ec));
      } else if (!s.outbox.empty()) {
        co_await sendNext(s, ec);
      } else {
        s.wake.expires_at(until);
        co_await s.wake.async_wait(net::redirect_error(use_awaitable, ec));
        continue;
      }
      if (ec) {
        s.fault("write: " + ec.message());
        // Ends this pump and the later ones even while the reader has not yet noticed a broken
        // connection. readerEnd is filled in because the text about unanswered activities quotes
        // it.
        s.writeFailed = true;
        s.readerEnd = "write: " + ec.message();
      }
    }
  }

  // Bursts of plan_.burst activities sent at once while reading pauses, until plan_.issueFor
  // has passed; after each, once only hanging activities are left and the gap has passed, the
  // client's RSS and descriptors are sampled. Then waits for every answer. True when the
  // deadline passed first.
  awaitable<bool> runBursts(Session& s, Clock::time_point deadline) {
    idleStart_ = sampleClient(plan_.watchPidFile);
    // --n limits bursts too, and its default of 1000 holds unless 0 is given: bursts of 300 then
    // come as 300, 300, 300 and 100.
    while (!s.readerDone && !s.writeFailed && s.canIssue(plan_, Clock::now())) {
      Clock::time_point burstStart = Clock::now();
      s.readPausedUntil = burstStart + plan_.readPause;
      for (int64_t k = 0; k < plan_.burst && s.canIssue(plan_, burstStart); ++k) s.issue(plan_);
      // If 3 of 100 activities hang, this returns once the other 97 are answered and the outbox is
      // empty. Hangs left from earlier bursts do not hold it up either.
      co_await pump(s, deadline, [&s] { return s.outbox.empty() && s.pendingOther == 0; });
      if (s.readerDone || s.writeFailed) co_return false;
      if (Clock::now() >= deadline) co_return true;
      Clock::time_point settled = Clock::now();
      // The predicate never holds, so the gap runs its full length unless the session breaks. pump
      // is used instead of a plain wait so that pings still go out.
      co_await pump(s, settled + plan_.burstGap, [] { return false; });
      auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      };
      bursts_.push_back({ms(burstStart - s.loadStart), s.issued, ms(settled - burstStart),
                         s.pendingHang, sampleClient(plan_.watchPidFile)});
    }
    // Now the hanging activities count as well: done has to reach issued before the deadline.
    co_await pump(s, deadline, [&s] { return s.done >= s.issued; });
    co_return !s.readerDone && !s.writeFailed && s.done < s.issued;
  }

  void addFaultFigures(Report& report, const Session& s, const ClientFigures& idleEnd) {
    report.Add("issued", s.issued);
    std::string counts, wrong;
    for (int k = 0; k < kFaultKinds; ++k) {
      std::string name = "\"" + std::string(FaultName(static_cast<Fault>(k))) + "\":";
      counts += (k ? "," : "") + name + std::to_string(s.faultIssued[k]);
      wrong += (k ? "," : "") + name + std::to_string(s.faultWrong[k]);
    }
    // Put into extra directly because the value is a JSON object; AddText would turn it into a
    // quoted string.
    report.extra.emplace_back("faults", "{" + counts + "}");
    report.extra.emplace_back("wrong_by_fault", "{" + wrong + "}");
    report.Add("bursts", static_cast<int64_t>(bursts_.size()));
    // Per burst: [start ms, activities issued so far, ms until settled, hangs in flight,
    // client RSS kB, client descriptors].
    std::string samples;
    for (const BurstSample& b : bursts_) {
      samples += std::string(samples.empty() ? "[" : ",[") + std::to_string(b.startMs) + "," +
                 std::to_string(b.issued) + "," + std::to_string(b.settleMs) + "," +
                 std::to_string(b.hangs) + "," + std::to_string(b.client.rssKb) + "," +
                 std::to_string(b.client.fds) + "]";
    }
    report.extra.emplace_back("burst_samples", "[" + samples + "]");
    report.extra.emplace_back("idle_start", figuresJson(idleStart_));
    report.extra.emplace_back("idle_end", figuresJson(idleEnd));
    std::string backlog;
    for (int64_t b : s.backlogBytes) backlog += (backlog.empty() ? "" : ",") + std::to_string(b);
    report.extra.emplace_back("read_pause_backlog_bytes", "[" + backlog + "]");
    report.Add("answer_bytes", s.answerBytes);
    report.AddText("session_end", s.readerEnd);
    std::string errors;
    for (const std::string& e : s.errorTexts) {
      errors += (errors.empty() ? "" : ",") + json::serialize(json::string(e));
    }
    report.extra.emplace_back("errors_first", "[" + errors + "]");
  }

  net::io_context& ioc_;
  ssl::context& tls_;
  Plan plan_;
  std::string events_;
  bool sessionStarted_ = false;
  bool finished_ = false;
  // Stays 2 when no session gets as far as its report, for instance when no client connects in
  // time.
  int exitCode_ = 2;
  // The client after each burst's gap.
  struct BurstSample {
    int64_t startMs = 0;   // since the load started
    int64_t issued = 0;    // activities issued so far
    int64_t settleMs = 0;  // from the burst's start until only hanging activities were left
    int64_t hangs = 0;     // hanging activities in flight
    ClientFigures client;
  };
  ClientFigures idleStart_;
  std::vector<BurstSample> bursts_;
};

// Writes a temporary file beside the target and renames it, so a script waiting for the path finds
// a complete file and not a half-written one.
Status writeReadyFile(const std::string& path, unsigned port, const std::string& caFile) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n" << caFile << "\n";
    // Closed before the test, so that an error which shows only when the buffer is flushed, such
    // as a full disk, is caught.
    out.close();
    if (!out) return Error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Error("cannot rename " + tmp);
  return Ok();
}

Result<Plan> readPlan(const tools::Args& args) {
  Plan plan;
  constexpr int64_t kMaxPort = 65535;
  constexpr int64_t kMaxCount = int64_t{1} << 40;
  struct Number {
    const char* name;
    int64_t* into;
    int64_t otherwise;
    int64_t min;
    int64_t max;
  };
  int64_t seconds = 0, ping = 0, idle = 0, linger = 0, timeout = 600;
  int64_t seed = -1, burstGap = 2000, readPause = 0, clientTimeout = 60, awaitClose = 0;
  // One row per numeric option: name, destination, default, smallest and largest value. Where the
  // default is -1 it lies below the smallest value, which lets the tests after the loop tell an
  // option that was not given from a 0.
  const Number numbers[] = {
      {"resource-port", &plan.resourcePort, -1, 0, kMaxPort},
      {"c", &plan.c, 1, 1, 1000000},
      {"n", &plan.n, 1000, 0, kMaxCount},
      {"seconds", &seconds, 0, 0, 7 * 24 * 3600},
      {"slow-every", &plan.slowEvery, 0, 0, kMaxCount},
      {"slow-port", &plan.slowPort, -1, 0, kMaxPort},
      {"fail-every", &plan.failEvery, 0, 0, kMaxCount},
      {"fail-port", &plan.failPort, -1, 0, kMaxPort},
      {"big-every", &plan.bigEvery, 0, 0, kMaxCount},
      {"big-bytes", &plan.bigBytes, 0, 0, 64 << 20},
      {"rate", &plan.rate, 0, 0, 10000000},
      {"ping-ms", &ping, 0, 0, 3600 * 1000},
      {"idle-ms", &idle, 0, 0, 3600 * 1000},
      {"linger-ms", &linger, 0, 0, 3600 * 1000},
      {"timeout-s", &timeout, 600, 1, 7 * 24 * 3600},
      {"faults-seed", &seed, -1, 0, INT64_MAX},
      {"fault-port", &plan.faultPorts.sample, -1, 0, kMaxPort},
      {"burst", &plan.burst, 0, 0, 1000000},
      {"burst-gap-ms", &burstGap, 2000, 0, 3600 * 1000},
      {"read-pause-ms", &readPause, 0, 0, 3600 * 1000},
      {"client-timeout-s", &clientTimeout, 60, 0, 7 * 24 * 3600},
      {"await-close-s", &awaitClose, 0, 0, 3600},
  };
  for (const Number& num : numbers) {
    auto v = args.Number(num.name, num.otherwise, num.min, num.max);
    if (!v) return std::move(v).error();
    *num.into = *v;
  }
  if (plan.resourcePort < 0) return Error("--resource-port is required");
  if (plan.slowEvery > 0 && plan.slowPort < 0) plan.slowPort = plan.resourcePort;
  if (plan.failEvery > 0 && plan.failPort < 0) return Error("--fail-every needs --fail-port");
  // With neither a count nor a time limit, issuing would have no end.
  if (plan.n == 0 && seconds == 0) return Error("--n 0 needs --seconds");
  plan.path = args.Get("path", "/");
  plan.slowPath = args.Get("slow-path", plan.path);
  plan.issueFor = std::chrono::seconds(seconds);
  plan.ping = std::chrono::milliseconds(ping);
  plan.idle = std::chrono::milliseconds(idle);
  plan.linger = std::chrono::milliseconds(linger);
  plan.timeout = std::chrono::seconds(timeout);
  // --faults-seed starts at 0, so -1 means that it was not given. The cast below then yields a
  // meaningless number, but ChooseFault is called only where plan.faults holds.
  plan.faults = seed >= 0;
  plan.seed = static_cast<uint64_t>(seed);
  plan.faultPorts.plain = plan.resourcePort;
  if (plan.faults && plan.faultPorts.sample < 0) return Error("--faults-seed needs --fault-port");
  if (plan.burst > 0 && !plan.faults) return Error("--burst needs --faults-seed");
  plan.burstGap = std::chrono::milliseconds(burstGap);
  plan.readPause = std::chrono::milliseconds(readPause);
  plan.clientTimeout = std::chrono::seconds(clientTimeout);
  plan.awaitClose = std::chrono::seconds(awaitClose);
  plan.watchPidFile = args.Get("watch-pid-file");
  return plan;
}

}  // namespace

int RunRelay(const tools::Args& args) {
  Result<Plan> plan = readPlan(args);
  if (!plan) {
    std::cerr << "dramlet-load: " << plan.error().Text() << "\n";
    return 2;
  }
  Result<testing::ThrowawayCa> ca = testing::MakeThrowawayCa(args.Get("ca-dir"));
  if (!ca) {
    std::cerr << "dramlet-load: " << ca.error().Text() << "\n";
    return 2;
  }
  auto acceptTimeout = args.Number("accept-timeout-s", 60, 1, 3600);
  if (!acceptTimeout) {
    std::cerr << "dramlet-load: " << acceptTimeout.error().Text() << "\n";
    return 2;
  }
  auto rcvbuf = args.Number("rcvbuf", 0, 0, 64 << 20);
  if (!rcvbuf) {
    std::cerr << "dramlet-load: " << rcvbuf.error().Text() << "\n";
    return 2;
  }
  try {
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain_file(ca->certFile);
    tls.use_private_key_file(ca->keyFile, ssl::context::pem);
    // The 1 tells the library to expect a single thread. run() is called once below, and Session
    // and Relay depend on that for doing without locks.
    net::io_context ioc(1);

    // The refused port of the fault soak: bound on both loopback addresses (the client tries
    // 127.0.0.1, then ::1) and never listening, so no other process can take it meanwhile.
    tcp::socket refused4(ioc), refused6(ioc);
    if (plan->faults) {
      refused4.open(tcp::v4());
      refused4.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
      // Has to be filled in before the plan is moved into the Relay below, because ChooseFault
      // takes its ports from there. Both sockets stay open until the function returns, which holds
      // the port for the whole run.
      plan->faultPorts.refused = refused4.local_endpoint().port();
      boost::system::error_code ignored;
      refused6.open(tcp::v6(), ignored);
      refused6.set_option(net::ip::v6_only(true), ignored);
      refused6.bind(tcp::endpoint(net::ip::address_v6::loopback(),
                                  static_cast<unsigned short>(plan->faultPorts.refused)),
                    ignored);
    }

    tcp::acceptor acceptor(ioc);
    tcp::endpoint listen(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(listen.protocol());
    // Set before listening, so that accepted connections take it (and their window scale).
    if (*rcvbuf > 0) acceptor.set_option(net::socket_base::receive_buffer_size(*rcvbuf));
    acceptor.bind(listen);
    acceptor.listen();
    unsigned port = acceptor.local_endpoint().port();
    Relay relay(ioc, tls, std::move(*plan), args.Get("events"));
    net::co_spawn(ioc, relay.Accept(std::move(acceptor)), net::detached);

    net::steady_timer noClient(ioc);
    noClient.expires_after(std::chrono::seconds(*acceptTimeout));
    // Captures by reference, which works because these locals outlive run(). If a session has
    // started, the expiry changes nothing; otherwise the loop stops and ExitCode still gives 2.
    noClient.async_wait([&](boost::system::error_code ec) {
      if (ec || relay.SessionStarted()) return;
      std::cerr << "dramlet-load: no client opened a session within " << *acceptTimeout << " s\n";
      ioc.stop();
    });

    // Written once the socket is listening, so a client started on seeing the file can connect at
    // once; its connection waits in the listen queue until run() begins.
    if (args.Has("ready-file")) {
      if (Status s = writeReadyFile(args.Get("ready-file"), port, ca->caFile); !s) {
        std::cerr << "dramlet-load: " << s.error().Text() << "\n";
        return 2;
      }
    }
    std::cerr << "dramlet-load: relay listening on wss://127.0.0.1:" << port << "/ (CA "
              << ca->caFile << ")" << std::endl;
    ioc.run();
    return relay.ExitCode();
  } catch (const std::exception& e) {
    std::cerr << "dramlet-load: " << e.what() << std::endl;
    return 2;
  }
}

}  // namespace dramlet::bench
