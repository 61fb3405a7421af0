// direct mode (the limit: the local resource without the client in between) and tls-probe mode
// (the cost of a bare TCP + TLS handshake).
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "relay/load.h"

namespace dramlet::bench {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using net::awaitable;
using net::use_awaitable;

// One instance is shared by reference between the coroutines of a run. They run on a single
// io_context driven by one thread and switch only at co_await, so the counters need no lock. It
// must outlive ioc.run().
struct DirectRun {
  tcp::endpoint target;
  std::string path;
  std::string host;
  int64_t n = 0;
  std::chrono::seconds timeout{600};
  Clock::time_point deadline;

  // Number of activities started so far. The increment comes before use, so the numbers run from 1
  // to n, and n - next is the count never started.
  int64_t next = 0;
  // Counts answers read to their end, whatever their status: a 404 adds one here and one to
  // errors.
  int64_t completed = 0;
  int64_t errors = 0;
  std::string firstError;
  std::vector<int64_t> latencyNs;
  Clock::time_point lastDone;

  // Counts each failure but keeps the text of the first alone, so a long run of failures does not
  // pile up strings.
  void fault(std::string text) {
    ++errors;
    if (firstError.empty()) firstError = std::move(text);
  }
};

// One POST on a connection of its own, as the client makes them: connect, send, read the whole
// answer, close.
awaitable<void> postOnce(DirectRun& run, int64_t i) {
  // Taken before the connect, so the latency covers connection set-up as well as the exchange and
  // the close.
  const Clock::time_point start = Clock::now();
  beast::tcp_stream stream(co_await net::this_coro::executor);
  // An absolute time, so it bounds the connect, the write and the read together. An operation
  // still pending then ends with a timeout error in ec and is counted like any other failure.
  stream.expires_at(run.deadline);
  boost::system::error_code ec;
  // redirect_error stores a failure in ec instead of throwing, so a refused connection costs one
  // activity and the worker goes on to the next.
  co_await stream.async_connect(run.target, net::redirect_error(use_awaitable, ec));
  if (ec) {
    run.fault("connect: " + ec.message());
    co_return;
  }
  stream.socket().set_option(tcp::no_delay(true));
  http::request<http::string_body> req(http::verb::post, run.path, 11);
  req.set(http::field::host, run.host);
  req.set(http::field::user_agent, "dramlet-load");
  req.set(http::field::accept, "application/json");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept_encoding, "gzip");
  req.body() = "{\"n\":" + std::to_string(i) + "}";
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  co_await http::async_write(stream, req, net::redirect_error(use_awaitable, ec));
  if (ec) {
    run.fault("write: " + ec.message());
    co_return;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  co_await http::async_read(stream, buffer, res, net::redirect_error(use_awaitable, ec));
  if (ec) {
    run.fault("read: " + ec.message());
    co_return;
  }
  // The whole answer is already in hand, so an error from the shutdown is not looked at.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
  const Clock::time_point end = Clock::now();
  ++run.completed;
  run.lastDone = end;
  run.latencyNs.push_back((end - start).count());
  // An answer with another status has its latency recorded above and is counted as an error too.
  if (res.result_int() != 200) {
    run.fault("id " + std::to_string(i) + ": status " + std::to_string(res.result_int()));
  }
}

// Makes one exchange at a time, so the number of workers is the concurrency. Nothing suspends
// between the test of next and its increment, so two workers cannot take the same number or go
// past n.
awaitable<void> worker(DirectRun& run) {
  while (run.next < run.n && Clock::now() < run.deadline) {
    int64_t i = ++run.next;
    co_await postOnce(run, i);
  }
}

}  // namespace

int RunDirect(const tools::Args& args) {
  const auto settings = ReadLoadSettings(args, 1000000);
  if (!settings) return FailWith(settings.error().Text());
  const auto [port, c, n, timeout] = *settings;

  DirectRun run;
  // The address is given literally, so no name lookup enters the timing; the Host header still
  // says localhost.
  run.target = tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  run.host = "localhost:" + std::to_string(port);
  run.path = args.Get("path", "/");
  run.n = n;
  run.timeout = std::chrono::seconds(timeout);
  try {
    net::io_context ioc(1);
    const Clock::time_point start = Clock::now();
    run.deadline = start + run.timeout;
    // If no answer arrives, lastDone stays equal to start and the report shows 0 seconds.
    run.lastDone = start;
    // Starts min(c, n) workers: with c = 50 and n = 3, three are enough. They make progress only
    // inside run(), which returns once the last one has ended.
    for (int64_t k = 0; k < c && k < n; ++k) net::co_spawn(ioc, worker(run), net::detached);
    ioc.run();

    Report report;
    report.mode = "direct";
    report.c = c;
    report.n = run.completed;
    report.seconds = std::chrono::duration<double>(run.lastDone - start).count();
    report.latencyNs = std::move(run.latencyNs);
    // With n = 100, 90 started and 2 of those failed, this gives 2 + 10 = 12.
    report.errors = run.errors + (run.n - run.next);  // never started: the deadline passed
    if (!run.firstError.empty()) report.AddText("first_error", run.firstError);
    std::cout << FormatReport(report) << std::endl;
    return report.errors == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    return FailWith(e.what());
  }
}

// Makes its handshakes one after another with blocking calls. The io_context is never run; it is
// there because the sockets need one.
int RunTlsProbe(const tools::Args& args) {
  // The default -1 lies outside the accepted range and marks a missing option, which is rejected
  // below.
  auto port = args.Number("port", -1, 1, 65535);
  auto n = args.Number("n", 20, 1, 100000);
  // Both results must be checked for an error before either is dereferenced.
  for (const auto* v : {&port, &n}) {
    if (!*v) return FailWith(v->error().Text());
  }
  if (*port < 0) return FailWith("--port is required");
  std::string ca = args.Get("ca");
  if (ca.empty()) {
    const char* env = std::getenv("SSL_CERT_FILE");
    if (env == nullptr) return FailWith("--ca or SSL_CERT_FILE is required");
    ca = env;
  }
  try {
    // The same trust set-up as a client that verifies the server: the CA file loaded once,
    // then the peer's chain and its address checked on every handshake.
    ssl::context tls(ssl::context::tls_client);
    // Throws when the file cannot be loaded, which the handler at the end turns into a failure
    // message.
    tls.load_verify_file(ca);
    tls.set_verify_mode(ssl::verify_peer);
    net::io_context ioc(1);
    const tcp::endpoint target(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(*port));
    Report report;
    report.mode = "tls-probe";
    report.c = 1;
    int64_t first = 0;
    const Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < *n; ++i) {
      const Clock::time_point t0 = Clock::now();
      // Each round gets a new stream, since an SSL stream holds the state of one connection and no
      // session is carried over to the next.
      ssl::stream<tcp::socket> stream(ioc, tls);
      stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      boost::system::error_code ec;
      // Each step runs only if the one before succeeded, so ec holds the first failure when it is
      // tested.
      stream.next_layer().connect(target, ec);
      if (!ec) stream.next_layer().set_option(tcp::no_delay(true), ec);
      if (!ec) stream.handshake(ssl::stream_base::client, ec);
      const Clock::time_point t1 = Clock::now();
      if (ec) {
        ++report.errors;
        if (report.errors == 1) report.AddText("first_error", ec.message());
        continue;
      }
      // Kept apart from the rest because the first handshake may include one-time costs. It stays
      // 0 if that handshake fails, even when later ones succeed.
      if (i == 0) first = (t1 - t0).count();
      report.latencyNs.push_back((t1 - t0).count());
      ++report.n;
      // Closes the TCP connection without a TLS shutdown. This comes after t1, so it counts
      // towards the total seconds but not the latency.
      stream.next_layer().close(ec);
    }
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Sorts a copy, leaving the report's latencies in the order they were measured.
    std::vector<int64_t> sorted = report.latencyNs;
    std::sort(sorted.begin(), sorted.end());
    report.AddNumber("min_us", sorted.empty() ? 0 : sorted.front() / 1e3);
    report.AddNumber("first_us", first / 1e3);
    std::cout << FormatReport(report) << std::endl;
    return report.errors == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    return FailWith(e.what());
  }
}

}  // namespace dramlet::bench
