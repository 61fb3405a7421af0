// RoundTripH2 against a real HTTP/2 server (nghttpd, serving files from a temporary directory)
// and against TLS peers written here that choose h2 and then answer with hand-made frames,
// wrongly, partly or not at all.
#include "http/internal/h2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cmd/controller.h"
#include "common/throwaway_ca.h"
#include "common/wait_exit.h"
#include "http/http.h"
#include "net/dial.h"
#include "net/tls.h"
#include "url_target.h"

namespace dramlet::http::internal {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
// A round trip's answer or failure, and whether the final head had come.
struct Outcome {
  // Holds an error instead of an answer when the round trip failed.
  Result<WireAnswer> answer;
  // Filled through a reference argument, so it is known for failures too: true then means that the
  // answer broke off in its body, false that it never got that far.
  bool headReceived = false;
};

// Makes an awaited operation return its error code in a tuple instead of throwing, so that the
// scripted peer can simply end when the client goes away.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// 52,428,800 bytes, far above HTTP/2's initial connection window of 65,535, so a client that sent
// no window updates would stall on it.
constexpr std::size_t kBigSize = 50u << 20;
const std::string kSmall = "small file\n";

// ---------------------------------------------------------------------------------------------
// What every test shares: a temporary directory with the throwaway CA (trusted through
// SSL_CERT_FILE) and nghttpd's files, and nghttpd itself on 127.0.0.1.

struct Shared {
  // Empty until the directory exists; TearDown removes the tree only when this is set.
  std::string dir;
  testing::ThrowawayCa ca;
  std::string www;
  // Takes both output streams of nghttpd; receivedFields reads the requests back from it.
  std::string log;
  // Stays -1 whenever no server runs. The retry loop in SetUp and the stop in TearDown go by its
  // sign.
  pid_t nghttpd = -1;
  std::uint16_t port = 0;
  std::string error;         // why the directory or the CA is missing
  std::string nghttpdError;  // why nghttpd is not running
};
// Set by the global environment before the first test and deleted after the last one.
Shared* shared = nullptr;

// Binding port 0 makes the kernel pick an unused port, which is released again on return. Another
// process can take it before nghttpd binds it, which is why startNghttpd watches for an early exit
// and SetUp tries more than once.
std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A refused connection comes back in ec rather than as an exception, so this can be polled. The
// probe connection is dropped on return.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket probe(io);
  error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

void stopChild(pid_t pid) { dramlet::testing::StopChild(pid, 2s); }

// Starts nghttpd on a free port and waits (5 s at most) until it accepts; -v logs the fields
// of each request it receives. nghttpd is killed if this process dies first.
bool startNghttpd(Shared& s) {
  s.port = freePort();
  // The port, key and certificate are positional and must stay in this order. With --echo-upload
  // the server answers a request that has a body with that same body, which the POST tests rely
  // on.
  const std::vector<std::string> argv = {
      "/usr/sbin/nghttpd",    "-v",         "--echo-upload", "-a", "127.0.0.1", "-d", s.www,
      std::to_string(s.port), s.ca.keyFile, s.ca.certFile};
  // execv wants a null-terminated array of mutable pointers. They point into the strings of argv,
  // which must stay alive and unchanged until then. The array is built before the fork because
  // allocating memory in the child of a threaded process can deadlock.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Appending keeps the output of an earlier attempt when the start is retried.
  const int logFd = open(s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    if (logFd >= 0) close(logFd);
    if (nullFd >= 0) close(nullFd);
    return false;
  }
  const pid_t parent = getpid();
  s.nghttpd = fork();
  if (s.nghttpd == 0) {
    // The death signal covers only a parent that dies after this call. If it died between fork and
    // prctl, the child already has another parent, and the comparison catches that.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // The copies made by dup2 do not inherit close-on-exec, so the three standard streams survive
    // execv while logFd and nullFd close by themselves.
    dup2(nullFd, STDIN_FILENO);
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    execv(args[0], args.data());
    // Reached only when execv failed. Unlike exit, _exit runs no exit handlers and flushes no
    // buffers copied from the test process, which would otherwise take effect twice.
    _exit(127);
  }
  // The child has its own copies, so the parent closes these whether or not the fork succeeded.
  close(logFd);
  close(nullFd);
  // A failed fork has stored -1, which already means that no server runs.
  if (s.nghttpd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(s.port)) return true;
    if (waitpid(s.nghttpd, nullptr, WNOHANG) == s.nghttpd) {  // the port was taken
      // waitpid has reaped the child, so its pid may be given to another process. Resetting it
      // keeps TearDown from signalling a stranger and lets SetUp try again.
      s.nghttpd = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Still running but not accepting after 5 s: it is stopped here, so that a retry does not leave
  // a second server behind.
  stopChild(s.nghttpd);
  s.nghttpd = -1;
  return false;
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before nghttpd can serve it.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// 50 MiB, sparse: zeros but for a few markers.
bool writeBigFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // ftruncate sets the length without writing data, and the gaps read as zeros. MIDDLE starts at
  // 26,214,400 + 7 = 26,214,407, deliberately off any round block boundary, and TAIL fills the
  // last four bytes.
  bool ok = ftruncate(fd, kBigSize) == 0 && pwrite(fd, "HEAD", 4, 0) == 4 &&
            pwrite(fd, "MIDDLE", 6, kBigSize / 2 + 7) == 6 &&
            pwrite(fd, "TAIL", 4, kBigSize - 4) == 4;
  // close comes first in the expression so that the descriptor is released even when a write
  // failed; its own failure counts as well.
  return close(fd) == 0 && ok;
}

// Builds Shared once for all tests. SetUp records what went wrong as text instead of failing, and
// the SetUp of each fixture then asserts on the texts it depends on.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    shared = new Shared;
    Shared& s = *shared;
    std::string pattern = (std::filesystem::temp_directory_path() / "dramlet-h2-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      s.error = "mkdtemp failed";
      return;
    }
    s.dir = pattern;
    auto ca = testing::MakeThrowawayCa(s.dir);
    if (!ca) {
      s.error = "throwaway CA: " + ca.error().Text();
      return;
    }
    s.ca = *ca;
    // Set before any test dials, so that the client finds the throwaway CA among its trusted
    // roots. The 1 replaces a value already present in the environment.
    setenv("SSL_CERT_FILE", s.ca.caFile.c_str(), 1);
    s.www = s.dir + "/www";
    s.log = s.dir + "/nghttpd.log";
    std::filesystem::create_directory(s.www);
    writeFile(s.www + "/small.txt", kSmall);
    writeFile(s.www + "/fields.txt", "{}");
    std::filesystem::create_directories(s.www + "/v1/simulator");
    // The file's place under www equals the request path of the controller lookup for the token
    // tok-en, so plain file serving can play the controller.
    writeFile(s.www + "/v1/simulator/tok-en", R"({"simulatorURL":"wss://sim.example:8443/x"})");
    if (!writeBigFile(s.www + "/big.bin")) {
      s.error = "cannot write big.bin";
      return;
    }
    // Up to three attempts, each on a newly chosen port. A failed attempt leaves nghttpd at -1,
    // which keeps the loop going.
    for (int attempt = 0; attempt < 3 && s.nghttpd < 0; ++attempt) startNghttpd(s);
    // Kept apart from `error`, so that a machine where nghttpd cannot start still runs the tests
    // with scripted peers.
    if (s.nghttpd < 0) s.nghttpdError = "nghttpd did not start: see " + s.log;
  }

  void TearDown() override {
    // The server is stopped before the directory it serves from and logs to is removed.
    if (shared->nghttpd > 0) stopChild(shared->nghttpd);
    std::error_code ignored;
    if (!shared->dir.empty()) std::filesystem::remove_all(shared->dir, ignored);
    delete shared;
    shared = nullptr;
  }
};

// Initialising this variable registers the environment before main runs. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// ---------------------------------------------------------------------------------------------
// Running coroutines with every wait bounded.

struct Loop {
  asio::cancellation_signal cancel;  // outlives the coroutines the io_context holds
  asio::io_context io;
  // Declared after io so that it is destroyed first, as a timer must not outlive its io_context.
  // Empty unless a delayed cancellation was asked for.
  std::optional<asio::steady_timer> cancelTimer;

  // Runs `task`, its cancellation slot bound to `cancel`, until it ends or `limit` passes
  // (nullopt then).
  template <typename T>
  std::optional<T> Run(asio::awaitable<T> task, std::chrono::milliseconds limit) {
    // The completion handler refers to this local. That holds because handlers run only inside
    // run_for; a coroutine still suspended at the limit is destroyed with io, not resumed,
    // provided the Loop is not run again.
    std::optional<T> out;
    asio::co_spawn(
        io, std::move(task),
        asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr& e, T value) {
          // After an exception, value is just a default-constructed T, so it is not stored and Run
          // returns nullopt.
          if (e) {
            ADD_FAILURE() << "the coroutine threw";
          } else {
            out = std::move(value);
          }
          // A scripted peer may still be waiting in a read on the same io_context. Without the
          // stop, run_for would go on serving it after the client's result is in.
          io.stop();
        }));
    // Client and scripted peer take turns on this one thread, so they share the Loop without
    // locks.
    io.run_for(limit);
    return out;
  }

  // Emits terminal cancellation after `delay`; at once, from the running coroutine, for 0.
  void CancelAfter(std::chrono::milliseconds delay) {
    // A timer of zero length would fire only after the coroutine had suspended, when the round
    // trip might have made progress. Emitting directly makes the cancellation pending before
    // RoundTripH2 is even called.
    if (delay == 0ms) {
      // By default, coroutines started with co_spawn react to terminal cancellation only; a weaker
      // type would be filtered out.
      cancel.emit(asio::cancellation_type::terminal);
      return;
    }
    cancelTimer.emplace(io, delay);
    // An aborted wait calls the handler too, with an error; only a real expiry may cancel.
    cancelTimer->async_wait([this](error_code ec) {
      if (!ec) cancel.emit(asio::cancellation_type::terminal);
    });
  }
};

// A round trip's result, or why it could not start.
struct Trip {
  // Empty exactly when the round trip was run, and outcome is set then.
  std::string setupError;
  std::string transportName;
  std::optional<Outcome> outcome;
};

// Dials, shakes hands and runs RoundTripH2, calling `starting` right before it.
asio::awaitable<Trip> dialAndRoundTrip(std::string host, std::uint16_t port, WireRequest request,
                                       std::function<void()> starting) {
  // By default co_await throws once the coroutine is cancelled. That would end the cancellation
  // tests in an exception, where they want to see the error RoundTripH2 itself returns.
  co_await asio::this_coro::throw_if_cancelled(false);
  net::DialTarget target;
  target.host = host;
  target.port = port;
  target.tls = true;
  target.alpn = net::kAlpnH2AndHttp11;
  // Every variable reads as unset, so the environment of the machine running the tests cannot
  // influence the dial.
  target.getenv = [](std::string_view) { return std::optional<std::string>(); };
  auto dialed = co_await net::Dial(std::move(target));
  if (!dialed) co_return Trip{"dial: " + dialed.error().Text(), "", std::nullopt};
  // The offer names more than h2, so the server's choice has to be checked: RoundTripH2 would
  // otherwise speak HTTP/2 to a peer that expects something else.
  if (dialed->alpn != "h2") co_return Trip{"ALPN chose \"" + dialed->alpn + "\"", "", std::nullopt};
  // The transport belongs to dialed, which stays in the coroutine frame until the end, so this
  // reference holds through the round trip.
  net::Transport& tls = *dialed->transport;
  if (starting) starting();
  bool headReceived = false;
  Result<WireAnswer> answer = co_await RoundTripH2(tls, request, headReceived);
  tls.Close();
  co_return Trip{"", tls.Name(), Outcome{std::move(answer), headReceived}};
}

// The outcome of one round trip, or a test failure and nullopt. `cancelAfter` counts from the
// start of the round trip, once the connection is up.
std::optional<Outcome> roundTrip(Loop& loop, std::uint16_t port, const WireRequest& request,
                                 std::chrono::milliseconds limit = 10s,
                                 std::optional<std::chrono::milliseconds> cancelAfter = {},
                                 std::string* transportName = nullptr) {
  std::function<void()> starting;
  // Capturing loop by reference is fine because the callback runs inside loop.Run below. Without
  // cancelAfter the function stays empty and is not called.
  if (cancelAfter) starting = [&loop, after = *cancelAfter] { loop.CancelAfter(after); };
  auto trip = loop.Run(dialAndRoundTrip("127.0.0.1", port, request, starting), limit);
  // Also reached when the coroutine threw, in which case Run has already recorded a failure of its
  // own.
  if (!trip) {
    ADD_FAILURE() << "the round trip did not end in time";
    return std::nullopt;
  }
  if (!trip->setupError.empty()) {
    ADD_FAILURE() << trip->setupError;
    return std::nullopt;
  }
  if (transportName != nullptr) *transportName = trip->transportName;
  return trip->outcome;
}

// The pointer leads into o, so callers keep the Outcome in a named variable. Null means that a
// test failure is already recorded, here or in roundTrip, and the caller only has to move on.
const WireAnswer* answerOf(const std::optional<Outcome>& o) {
  if (!o) return nullptr;
  if (!o->answer) {
    ADD_FAILURE() << "failed (head received " << o->headReceived
                  << "): " << o->answer.error().Text();
    return nullptr;
  }
  return &*o->answer;
}

// The counterpart for tests that expect a failure: here an answer is what gets recorded as wrong,
// with the size of its body rather than its bytes. The result points into o as well.
const Outcome* failureOf(const std::optional<Outcome>& o) {
  if (!o) return nullptr;
  if (o->answer) {
    ADD_FAILURE() << "answered " << o->answer->status << " with " << o->answer->body.size()
                  << " bytes";
    return nullptr;
  }
  return &*o;
}

// Compares names exactly and returns the first match. HTTP/2 field names are lower case on the
// wire, so callers ask for lower-case names.
const std::string* fieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Authority, scheme and target are what nghttpd later logs as :authority, :scheme and :path. Tests
// that need another method or a body change the returned request.
WireRequest get(std::uint16_t port, std::string target, Fields fields = {}) {
  WireRequest r;
  r.method = "GET";
  r.authority = "127.0.0.1:" + std::to_string(port);
  r.target = std::move(target);
  r.scheme = "https";
  r.fields = std::move(fields);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Against nghttpd.

class Nghttpd : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use shared without
  // checking it again.
  void SetUp() override {
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(shared->error, "");
    ASSERT_EQ(shared->nghttpdError, "");
  }
  std::uint16_t port() const { return shared->port; }

  // The fields nghttpd logged for the request of `path` ("name: value", pseudo-fields
  // included, in the order received), waiting up to 2 s for the log to show them.
  static std::vector<std::string> receivedFields(const std::string& path) {
    // "[id=3] [  0.522] recv (stream_id=1) user-agent: Dramlet/<version>"
    const std::string recv = "recv (stream_id=1) ";
    // A client's first request on a connection is stream 1, so the stream number alone does not
    // tell requests apart. The path finds the connection, and the connection then selects the
    // lines.
    const std::string pathLine = recv + ":path: " + path;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      // The file is read anew on each try, because nghttpd appends to it from its own process.
      std::ifstream in(shared->log);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      std::string connection;
      for (const std::string& line : lines) {
        // In the sample line this yields "[id=3]". Keeping the bracket stops it from also matching
        // connection 31. A later match overwrites an earlier one, so the most recent request for
        // the path counts.
        if (line.ends_with(pathLine)) connection = line.substr(0, line.find(']') + 1);
      }
      if (!connection.empty()) {
        std::vector<std::string> fields;
        for (const std::string& line : lines) {
          const auto at = line.find(recv);
          if (line.starts_with(connection) && at != std::string::npos) {
            // Drops the connection, the time and the marker, which leaves "user-agent: ..." of the
            // sample line.
            fields.push_back(line.substr(at + recv.size()));
          }
        }
        return fields;
      }
      // The empty list then shows up as a mismatch in the comparing test.
      if (std::chrono::steady_clock::now() > deadline) return {};
      std::this_thread::sleep_for(20ms);
    }
  }
};

// The whole client, as the controller lookup uses it: ALPN picks h2, and the GET carries the
// lookup's fields in HTTP/2 form.
TEST_F(Nghttpd, CarriesTheControllerLookup) {
  const std::string host = "localhost:" + std::to_string(port());
  const auto url = cmd::getSimulatorInstanceForToken("https", host, 1, "tok-en");
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(url->buffer(), "wss://sim.example:8443/x");
  // Comparing the whole list checks the order as well, and that no further field was sent.
  EXPECT_EQ(
      receivedFields("/v1/simulator/tok-en"),
      (std::vector<std::string>{
          ":method: GET", ":scheme: https", ":authority: " + host, ":path: /v1/simulator/tok-en",
          "user-agent: " + std::string(dramlet::kUserAgent), "accept: application/json",
          "content-type: application/json", "accept-encoding: gzip"}));

  // An error status still counts as an answer: Fetch succeeds, and judging the 404 is left to its
  // caller.
  HttpRequest missing;
  missing.method = "GET";
  missing.target = TargetAt("https://" + host + "/v1/simulator/nobody");
  const auto answer = Fetch(missing);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 404);
}

// A trace shows an HTTP/2 head as the client made it: Host in place of the :authority
// pseudo-field, the fields in the order given to the connection, Content-Length last.
TEST_F(Nghttpd, TracesTheHeadAsSent) {
  const std::string host = "localhost:" + std::to_string(port());
  HttpRequest request;
  request.method = "POST";
  request.target = TargetAt("https://" + host + "/echo-traced");
  request.body = "{}";
  request.fields = {{"Accept", "application/json"}};
  request.trace = std::make_shared<ExchangeTrace>();
  const auto answer = Fetch(request);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->body, "{}");
  // Fatal on a mismatch, because the next line indexes the first head.
  ASSERT_EQ(request.trace->heads.size(), 1u);
  const ExchangeTrace::Head& head = request.trace->heads[0];
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/echo-traced");
  EXPECT_EQ(head.version, "HTTP/2");
  // The request named only Accept. The client added the rest, with a Content-Length of 2 for the
  // body "{}".
  EXPECT_EQ(head.fields, (Fields{{"Host", host},
                                 {"User-Agent", std::string(dramlet::kUserAgent)},
                                 {"Accept", "application/json"},
                                 {"Accept-Encoding", "gzip"},
                                 {"Content-Length", "2"}}));
}

TEST_F(Nghttpd, AnswersFiles) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> body;  // nullopt: not checked
    std::optional<std::string> contentLength;
  };
  const Case cases[] = {
      {"small file", "GET", "/small.txt", 200, kSmall, std::to_string(kSmall.size())},
      // The head ends the stream (END_STREAM on HEADERS): no DATA at all.
      {"head of a file", "HEAD", "/small.txt", 200, "", std::to_string(kSmall.size())},
      {"missing file", "GET", "/missing.txt", 404, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Loop serves one case only: Run stops its io_context, and a stopped one returns from
    // run_for at once until it is restarted.
    Loop loop;
    WireRequest request = get(port(), c.target);
    request.method = c.method;
    const std::optional<Outcome> outcome = roundTrip(loop, port(), request);
    const WireAnswer* a = answerOf(outcome);
    if (a == nullptr) continue;
    EXPECT_EQ(a->status, c.status);
    if (c.body) {
      EXPECT_EQ(a->body, *c.body);
    }
    // For the HEAD case this is 11, the size of small.txt, although the body is empty. The client
    // must not take that for a body cut short.
    if (c.contentLength) {
      const std::string* length = fieldValue(a->fields, "content-length");
      ASSERT_NE(length, nullptr);
      EXPECT_EQ(*length, *c.contentLength);
    }
    EXPECT_NE(fieldValue(a->fields, "server"), nullptr);
    // The pseudo-field :status has to end up in a->status and must not be listed among the
    // ordinary fields.
    for (const auto& [name, value] : a->fields) EXPECT_FALSE(name.starts_with(':')) << name;
  }
}

// Of the fields given below, the connection-specific ones must vanish, as HTTP/2 forbids them, and
// so must TE, which it allows only with the value "trailers". Host gives way to :authority. Names
// are lower-cased but values are not: "X-Mixed-Case: Value Kept" arrives as "x-mixed-case: Value
// Kept".
TEST_F(Nghttpd, SendsFieldsLowerCasedInOrderWithoutConnectionFields) {
  Loop loop;
  // The fields of the controller lookup, as the HTTP/1.1 path writes them, and fields that
  // make an HTTP/2 request malformed, which nghttpd would refuse.
  const WireRequest request = get(port(), "/fields.txt",
                                  {{"User-Agent", std::string(dramlet::kUserAgent)},
                                   {"Accept", "application/json"},
                                   {"Content-Type", "application/json"},
                                   {"Connection", "keep-alive"},
                                   {"Accept-Encoding", "gzip"},
                                   {"Keep-Alive", "timeout=5"},
                                   {"TE", "gzip"},
                                   {"X-Mixed-Case", "Value Kept"},
                                   {"Transfer-Encoding", "chunked"},
                                   {"Upgrade", "websocket"},
                                   {"Proxy-Connection", "keep-alive"},
                                   {"Host", "elsewhere.example"}});
  const std::optional<Outcome> outcome = roundTrip(loop, port(), request);
  const WireAnswer* a = answerOf(outcome);
  if (a == nullptr) return;
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "{}");
  const std::vector<std::string> expected = {":method: GET",
                                             ":scheme: https",
                                             ":authority: 127.0.0.1:" + std::to_string(port()),
                                             ":path: /fields.txt",
                                             "user-agent: " + std::string(dramlet::kUserAgent),
                                             "accept: application/json",
                                             "content-type: application/json",
                                             "accept-encoding: gzip",
                                             "x-mixed-case: Value Kept"};
  EXPECT_EQ(receivedFields("/fields.txt"), expected);
}

TEST_F(Nghttpd, SendsTheBodyWithItsLength) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  // Larger than the server's 64 KiB stream window: the body waits for its window updates.
  const Case cases[] = {{"small body", 17}, {"body over the peer's window", 300'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, '\0');
    // Steps through the alphabet seven letters at a time: a, h, o, v, c and so on, repeating after
    // 26 bytes. Chunks that are lost or swapped therefore change the text, unless they shift it by
    // a multiple of 26.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
    // The size makes the path unique, so receivedFields finds this case's request in the log that
    // all tests share.
    const std::string path = "/echo-" + std::to_string(c.size);
    WireRequest request = get(port(), path, {{"Content-Type", "application/octet-stream"}});
    request.method = "POST";
    request.hasBody = true;
    request.body = body;
    Loop loop;
    const std::optional<Outcome> outcome = roundTrip(loop, port(), request);
    const WireAnswer* a = answerOf(outcome);
    if (a == nullptr) continue;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, body);
    const std::vector<std::string> fields = receivedFields(path);
    // Leaves out the four pseudo-fields, which come first. The min keeps the start within range
    // when the log gave fewer lines, for instance none after its timeout; the comparison then
    // fails in the normal way.
    EXPECT_EQ(std::vector<std::string>(fields.begin() + std::min<std::size_t>(fields.size(), 4),
                                       fields.end()),
              (std::vector<std::string>{"content-type: application/octet-stream",
                                        "content-length: " + std::to_string(c.size)}));
  }
}

TEST_F(Nghttpd, ReadsALargeBody) {
  Loop loop;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<Outcome> outcome = roundTrip(loop, port(), get(port(), "/big.bin"), 60s);
  const WireAnswer* a = answerOf(outcome);
  if (a == nullptr) return;
  // Taken before the checks, so that scanning 50 MiB does not count as transfer time.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a->status, 200);
  // Fatal, because substr below throws when its offset lies beyond the end.
  ASSERT_EQ(a->body.size(), kBigSize);
  // The explicit length is needed: without it the string would end at the zero byte in the
  // literal.
  EXPECT_EQ(a->body.substr(0, 5), std::string("HEAD\0", 5));
  // Begins one byte before the marker and ends one after it, so a shift by a single byte in either
  // direction fails.
  EXPECT_EQ(a->body.substr(kBigSize / 2 + 6, 8), std::string("\0MIDDLE\0", 8));
  EXPECT_EQ(a->body.substr(kBigSize - 5), std::string("\0TAIL", 5));
  // Searching from offset 4 skips HEAD. The next byte that is not zero must be the M of MIDDLE at
  // 26,214,407, which shows that the first half came through as zeros.
  EXPECT_EQ(a->body.find_first_not_of('\0', 4), kBigSize / 2 + 7);
  std::cout << "50 MiB in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
}

// ---------------------------------------------------------------------------------------------
// Against scripted peers: a TLS server that chooses h2 and writes the frames it is given.

// `v` in `bytes` bytes, most significant first.
std::string bigEndian(std::uint32_t v, int bytes) {
  // The cast keeps the low eight bits of each shift: 300 in three bytes is shifted by 16, 8 and 0
  // and gives 00 01 2C.
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
// RFC 9113 section 4.1: length, type, flags, stream.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  // The casts to char append one raw byte each. The nine header bytes of data("o") are 00 00 01
  // for the length, 00 for the type, 00 for the flags and 00 00 00 01 for the stream. Payloads
  // should stay within 16,384 bytes, the largest frame a peer accepts by default.
  return bigEndian(static_cast<std::uint32_t>(payload.size()), 3) + static_cast<char>(type) +
         static_cast<char>(flags) + bigEndian(stream, 4) + payload;
}
// Ends the sender's side of the stream, on HEADERS as well as on DATA.
constexpr std::uint8_t kEndStream = 0x1;
// Without entries, so all settings keep their defaults. A server has to send this frame first, so
// the scripts that speak HTTP/2 begin with it.
const std::string kSettings = frame(0x4, 0, 0, "");
// On SETTINGS the bit 0x1 means acknowledgement. The client's acknowledgement has the same nine
// bytes, so serve can look for this string in what it receives.
const std::string kSettingsAck = frame(0x4, 0x1, 0, "");
// The flag 0x4 says that the block is complete in this frame, so no continuation follows. Stream 1
// is the client's first. Interim heads, final heads and trailers are all built with this and
// differ only in their fields and endStream.
std::string headers(const std::string& block, bool endStream = false) {
  return frame(0x1, 0x4 | (endStream ? kEndStream : 0), 1, block);
}
std::string data(const std::string& bytes, bool endStream = false) {
  return frame(0x0, endStream ? kEndStream : 0, 1, bytes);
}
std::string rstStream(std::uint32_t code) { return frame(0x3, 0, 1, bigEndian(code, 4)); }
// Sent on stream 0, as it concerns the whole connection. Streams above lastStream were not
// processed: goaway(0, 0) turns the client's stream 1 away, while a lastStream of 1 still covers
// it.
std::string goaway(std::uint32_t lastStream, std::uint32_t code) {
  return frame(0x7, 0, 0, bigEndian(lastStream, 4) + bigEndian(code, 4));
}
// HPACK (RFC 7541 section 6.2.2), literals without indexing, short strings only: :status by
// its static index (8), other names as literals.
std::string status(int code) { return "\x08\x03" + std::to_string(code); }
// The leading zero byte announces a literal with a new name; it is built with a count because "\0"
// alone would give an empty string. Each length takes one byte, so name and value must be shorter
// than 127 bytes. literal("link", "x") gives 00 04 link 01 x.
std::string literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name +
         static_cast<char>(value.size()) + value;
}

// How the peer ends after writing its frames. All but kHold first wait for the client's
// acknowledgement of its SETTINGS, so that the client has nothing more to write.
enum class Ending {
  kHold,         // reads until the client closes
  kCut,          // closes the socket without close-notify
  kCloseNotify,  // sends close-notify
  kReset,        // closes with a TCP reset
};

// The frames are raw bytes sent in one go after the handshake, whatever the client says, so a
// script can also break the protocol.
struct Script {
  std::string frames;
  Ending ending = Ending::kHold;
};

// Serves a single connection inside the test's own Loop. The coroutine uses this object's members,
// so the tests declare the peer before the Loop: the io_context, with any coroutine still
// suspended in it, is then destroyed first.
class ScriptedPeer {
 public:
  ScriptedPeer() : context_(ssl::context::tls_server) {
    context_.use_certificate_chain_file(shared->ca.certFile);
    context_.use_private_key_file(shared->ca.keyFile, ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(context_.native_handle(), chooseH2, nullptr);
  }

  // Serves one connection on `loop` with `script`; returns the port.
  std::uint16_t Serve(Loop& loop, Script script) {
    // The acceptor listens as soon as it is constructed, so the client can connect right after
    // Serve returns, even before the coroutine has run; the kernel queues the connection.
    tcp::acceptor acceptor(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read now, because the acceptor is moved into the coroutine next.
    const std::uint16_t port = acceptor.local_endpoint().port();
    // The handler drops exceptions: trouble on the peer's side shows in what the client reports.
    asio::co_spawn(loop.io, serve(std::move(acceptor), std::move(script)),
                   [](const std::exception_ptr&) {});
    return port;
  }

  // The connection as the client names it: "tcp 127.0.0.1:C->127.0.0.1:S".
  const std::string& ClientName() const { return clientName_; }

 private:
  static int chooseH2(SSL*, const unsigned char** out, unsigned char* outLength,
                      const unsigned char* in, unsigned inLength, void*) {
    // The offer is a list of names, each behind a length byte. With 08 http/1.1 02 h2, i goes from
    // 0 to 9, where the length is 2.
    for (unsigned i = 0; i < inLength; i += 1 + in[i]) {
      // The bound keeps both letters inside the list: at i = 9 of 12 bytes, 9 + 3 still fits. The
      // result points into the client's own list, past the length byte, which OpenSSL allows.
      if (in[i] == 2 && i + 3 <= inLength && in[i + 1] == 'h' && in[i + 2] == '2') {
        *out = in + i + 1;
        *outLength = 2;
        return SSL_TLSEXT_ERR_OK;
      }
    }
    // Aborts the handshake, so a client that does not offer h2 fails while dialing.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  asio::awaitable<void> serve(tcp::acceptor acceptor, Script script) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    const auto local = socket.local_endpoint(ec), remote = socket.remote_endpoint(ec);
    // Written from the client's side, so the peer's remote port comes first.
    clientName_ = "tcp 127.0.0.1:" + std::to_string(remote.port()) +
                  "->127.0.0.1:" + std::to_string(local.port());
    ssl::stream<tcp::socket> stream(std::move(socket), context_);
    std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    if (ec) co_return;
    std::tie(ec, std::ignore) =
        co_await asio::async_write(stream, asio::buffer(script.frames), kAwait);
    if (ec) co_return;
    std::string received;
    char buffer[4096];
    // A holding peer reads until an error. The others wait for the acknowledgement because closing
    // a socket with unread input can send a TCP reset, which would spoil the endings that want a
    // plain end. Searching all bytes received so far also finds one split over two reads.
    while (script.ending == Ending::kHold || received.find(kSettingsAck) == std::string::npos) {
      auto [readError, n] = co_await stream.async_read_some(asio::buffer(buffer), kAwait);
      if (readError) co_return;
      received.append(buffer, n);
    }
    switch (script.ending) {
      // kHold does not get here, since its loop is left only through co_return; it is listed to
      // complete the switch.
      case Ending::kHold:
      case Ending::kCut:
        break;
      case Ending::kCloseNotify:
        // Ends once the client closes: it answers no close-notify.
        std::tie(ec) = co_await stream.async_shutdown(kAwait);
        break;
      case Ending::kReset:
        // Lingering for zero seconds makes the close below send a reset instead of an orderly end.
        stream.next_layer().set_option(tcp::socket::linger(true, 0), ec);
        break;
    }
    // Closes the TCP socket underneath TLS, so for kCut the client sees the connection end with no
    // close-notify.
    stream.next_layer().close(ec);
  }

  ssl::context context_;
  // Empty until serve has accepted the connection.
  std::string clientName_;
};

// These tests need the certificate files but not nghttpd, so nghttpdError is not looked at.
class ScriptedPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(shared->error, "");
  }
};

// A final head announcing 10 bytes of body.
std::string head200() { return headers(status(200) + literal("content-length", "10")); }

// The 103 head and its link field must leave no trace, the body has to be joined from two DATA
// frames, and the trailer that ends the stream must not be added to the fields.
TEST_F(ScriptedPeers, SkipsInterimHeadsAndTrailers) {
  ScriptedPeer peer;
  Loop loop;
  const std::uint16_t port = peer.Serve(
      loop, {kSettings + headers(status(103) + literal("link", "</a>; rel=preload")) +
             headers(status(200) + literal("x-final", "yes") + literal("content-length", "2")) +
             data("o") + data("k") + headers(literal("x-trailer", "t"), true)});
  const std::optional<Outcome> outcome = roundTrip(loop, port, get(port, "/"));
  const WireAnswer* a = answerOf(outcome);
  if (a == nullptr) return;
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->fields, (Fields{{"x-final", "yes"}, {"content-length", "2"}}));
  EXPECT_EQ(a->body, "ok");
}

// Covers ends of the connection, errors sent as frames and breaches of the protocol. In the case
// of the overlong body, head200 announces 10 bytes and the DATA frame brings 11.
TEST_F(ScriptedPeers, ReportsAnswersCutShort) {
  constexpr std::uint32_t kInternalError = 0x2, kRefusedStream = 0x7;
  struct Case {
    const char* name;
    Script script;
    // The expected headReceived: true where the script contains a final head before the failure.
    bool inBody;
    std::string cause;  // "<name>" stands for the transport's name
  };
  const Case cases[] = {
      {"cut before the head", {kSettings, Ending::kCut}, false, "unexpected EOF"},
      {"close-notify before the head", {kSettings, Ending::kCloseNotify}, false, "unexpected EOF"},
      {"cut in the body",
       {kSettings + head200() + data("01234"), Ending::kCut},
       true,
       "unexpected EOF"},
      {"close-notify in the body",
       {kSettings + head200() + data("01234"), Ending::kCloseNotify},
       true,
       "unexpected EOF"},
      {"reset in the body",
       {kSettings + head200() + data("01234"), Ending::kReset},
       true,
       "read <name>: connection reset by peer"},
      {"stream refused",
       {kSettings + rstStream(kRefusedStream)},
       false,
       "HTTP/2 stream error: REFUSED_STREAM"},
      {"stream reset in the body",
       {kSettings + head200() + data("012") + rstStream(kInternalError)},
       true,
       "HTTP/2 stream error: INTERNAL_ERROR"},
      // RFC 9113 section 6.8: stream 1 is above the last stream the server will process.
      {"goaway before the stream",
       {kSettings + goaway(0, 0)},
       false,
       "HTTP/2 stream error: REFUSED_STREAM"},
      {"goaway with an error, then the end",
       {kSettings + goaway(1, kInternalError), Ending::kCut},
       false,
       "HTTP/2 stream error: INTERNAL_ERROR"},
      {"not HTTP/2",
       {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
       false,
       "HTTP/2 stream error: PROTOCOL_ERROR"},
      // RFC 9113 section 8.1.1: more DATA than content-length makes the answer malformed.
      {"body longer than its length",
       {kSettings + head200() + data("0123456789x", true)},
       true,
       "HTTP/2 stream error: PROTOCOL_ERROR"},
      {"data before the head",
       {kSettings + data("x", true)},
       false,
       "HTTP/2 stream error: PROTOCOL_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    Loop loop;
    const std::uint16_t port = peer.Serve(loop, c.script);
    std::string name;
    const std::optional<Outcome> outcome = roundTrip(loop, port, get(port, "/"), 5s, {}, &name);
    const Outcome* f = failureOf(outcome);
    if (f == nullptr) continue;
    // Both sides must name the connection alike, since the expected error text is built from the
    // peer's version.
    EXPECT_EQ(name, peer.ClientName());
    std::string cause = c.cause;
    // The ports are known only once the connection is up, so the table holds a placeholder of six
    // characters that is replaced here.
    if (const auto at = cause.find("<name>"); at != std::string::npos) {
      cause.replace(at, 6, peer.ClientName());
    }
    EXPECT_EQ(f->answer.error().Text(), cause);
    EXPECT_EQ(f->headReceived, c.inBody);
  }
}

// Each peer holds the connection open and never completes an answer, so only the cancellation can
// end the round trip before its limit of 5 s.
TEST_F(ScriptedPeers, StopsAtCancellation) {
  struct Case {
    const char* name;
    std::string frames;
    std::chrono::milliseconds after;  // from the start of the round trip
    bool inBody;
  };
  const Case cases[] = {
      // The caller's time limit ran out just as the round trip began.
      {"cancelled before the start", kSettings + head200(), 0ms, false},
      {"silent peer", "", 200ms, false},
      {"settings, then silence", kSettings, 200ms, false},
      {"head, then silence", kSettings + head200() + data("0123"), 200ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    Loop loop;
    const std::uint16_t port = peer.Serve(loop, {c.frames, Ending::kHold});
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Outcome> outcome = roundTrip(loop, port, get(port, "/"), 5s, c.after);
    const Outcome* f = failureOf(outcome);
    if (f == nullptr) continue;
    // The clock started before dialing, so the margin of 2 s also covers connecting and the
    // handshake. The bound stays well below the 5 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.after + 2s);
    // In the first case the script does contain a full head, yet false is expected: a round trip
    // cancelled beforehand must not get as far as taking it in.
    EXPECT_EQ(f->headReceived, c.inBody);
    EXPECT_EQ(f->answer.error().Kind(), ErrorKind::kCancelled);
    // The plain word, without the name of the connection or of the operation that was interrupted.
    EXPECT_EQ(f->answer.error().Text(), "cancelled");
  }
}

}  // namespace
}  // namespace dramlet::http::internal
