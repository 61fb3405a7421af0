// dramlet-sample-resource: a small HTTP/1.1 resource on 127.0.0.1 (over TLS with --tls) that
// answers every request with a JSON echo of what it got. Path segments steer the answer:
//   /status/N         answer with status N (100 to 999)
//   /slow/MS          answer after MS milliseconds
//   /big/BYTES        pad the echo to BYTES bytes (a "pad" member of x's)
//   /gzip/ok          send the answer gzip-coded; /gzip/corrupt: with a wrong CRC-32
//   /redirect/N       N redirects (307, or the status of /redirect-code/C) before the answer;
//                     the first hop sets a cookie, and the echo shows the Cookie field it got
//   /reset/head       reset the connection instead of answering; /reset/body: after the head
//                     and half the body
//   /hang             never answer; hold the connection until the peer closes it
// They combine anywhere in the path: /orders/slow/500/status/404. With --vary TARGET, the answer
// to that one target carries "varied":true besides the echo, so that a recording made without
// it differs in exactly one activity.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/tool_args.h"
#include "sample_resource/cookie.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;
using net::awaitable;
using net::use_awaitable;

constexpr const char* kHelp = R"(Usage: dramlet-sample-resource [options]

A sample local resource for Dramlet: an HTTP/1.1 server on 127.0.0.1 that answers every
request with 200 and {"method":...,"path":...,"body":...}, the body parsed as JSON when it is
JSON and given as a string otherwise, and "cookie" added when the request has a Cookie field.
Segments of the path steer the answer, and may appear anywhere in it:
  /status/N       answer with status N
  /slow/MS        answer after MS milliseconds
  /big/BYTES      pad the echo with a "pad" member to BYTES bytes
  /gzip/ok        gzip-code the answer; /gzip/corrupt: the same with a wrong CRC-32
  /redirect/N     redirect N times (to the same path with N-1) before answering, with 307 or
                  the status of /redirect-code/C (301, 302, 303, 307, 308); the first hop (a
                  request without a Cookie field) sets the cookie first-hop=<its path>
  /reset/head     reset the connection instead of answering
  /reset/body     send the head and half the body, then reset the connection
  /hang           never answer; hold the connection until the client closes it

Options:
  --port N             port to listen on (default 0: a free port)
  --ready-file PATH    write the port to PATH once listening
  --vary TARGET        add "varied":true to the echo of requests for exactly TARGET (path and
                       query as sent, e.g. /orders): one answer unlike the usual one
  --tls CERT KEY       speak HTTPS with this certificate (chain) and key, both PEM files
  --help               show this text
)";

constexpr int64_t kMaxDelayMs = 10 * 60 * 1000;
constexpr int64_t kMaxBigBytes = 64 << 20;
constexpr int64_t kMaxRedirects = 20;
constexpr auto kIdleTime = std::chrono::seconds(120);
// Long enough for the head and the half body to reach the peer before the reset.
constexpr auto kBeforeReset = std::chrono::milliseconds(20);

enum class Gzip : uint8_t { kNone, kOk, kCorrupt };
enum class Reset : uint8_t { kNone, kHead, kBody };

struct Steering {
  unsigned status = 200;
  int64_t delayMs = 0;
  int64_t bigBytes = 0;
  Gzip gzip = Gzip::kNone;
  Reset reset = Reset::kNone;
  int64_t redirects = 0;
  unsigned redirectCode = 307;
  // Where the redirect count stands in the target, to write the next hop's.
  size_t redirectsAt = 0;
  size_t redirectsLength = 0;
  bool hang = false;
};

bool isRedirectCode(int64_t code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Reads the steering segments from the path; a value that is not a number in range (or not
// one of the words) leaves the pair as an ordinary part of the path.
Steering steer(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) segments.push_back(segment);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  using dramlet::tools::ParseNumber;
  Steering out;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view name = segments[i];
    if (name == "hang") out.hang = true;
    if (i + 1 == segments.size()) break;
    std::string_view value = segments[i + 1];
    if (name == "status") {
      if (auto n = ParseNumber("status", value, 100, 999)) out.status = static_cast<unsigned>(*n);
    } else if (name == "slow") {
      if (auto n = ParseNumber("slow", value, 0, kMaxDelayMs)) out.delayMs = *n;
    } else if (name == "big") {
      if (auto n = ParseNumber("big", value, 0, kMaxBigBytes)) out.bigBytes = *n;
    } else if (name == "gzip") {
      if (value == "ok") out.gzip = Gzip::kOk;
      if (value == "corrupt") out.gzip = Gzip::kCorrupt;
    } else if (name == "reset") {
      if (value == "head") out.reset = Reset::kHead;
      if (value == "body") out.reset = Reset::kBody;
    } else if (name == "redirect") {
      if (auto n = ParseNumber("redirect", value, 0, kMaxRedirects)) {
        out.redirects = *n;
        out.redirectsAt = static_cast<size_t>(value.data() - target.data());
        out.redirectsLength = value.size();
      }
    } else if (name == "redirect-code") {
      auto n = ParseNumber("redirect-code", value, 300, 399);
      if (n && isRedirectCode(*n)) out.redirectCode = static_cast<unsigned>(*n);
    }
  }
  return out;
}

std::string echo(const http::request<http::string_body>& req, int64_t bigBytes,
                 std::string_view vary) {
  json::object out;
  out["method"] = std::string(req.method_string());
  out["path"] = std::string(req.target());
  boost::system::error_code ec;
  json::value body = json::parse(req.body(), ec);
  if (ec) {
    out["body"] = req.body();
  } else {
    out["body"] = std::move(body);
  }
  if (auto cookie = req.find(http::field::cookie); cookie != req.end()) {
    out["cookie"] = std::string(cookie->value());
  }
  if (!vary.empty() && req.target() == vary) out["varied"] = true;
  std::string text = json::serialize(out);
  // ,"pad":"" takes 9 bytes before the x's.
  constexpr size_t kPadFrame = 9;
  if (bigBytes > 0 && static_cast<size_t>(bigBytes) >= text.size() + kPadFrame) {
    out["pad"] = std::string(static_cast<size_t>(bigBytes) - text.size() - kPadFrame, 'x');
    text = json::serialize(out);
  }
  return text;
}

// RFC 1952: one gzip member holding `data` deflated; with `corrupt`, its CRC-32 is wrong.
std::string gzip(std::string_view data, bool corrupt) {
  beast::zlib::deflate_stream deflater;
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t head = out.size();
  out.resize(head + deflater.upper_bound(data.size()));
  beast::zlib::z_params z;
  z.next_in = data.data();
  z.avail_in = data.size();
  z.next_out = out.data() + head;
  z.avail_out = out.size() - head;
  boost::system::error_code ec;
  deflater.write(z, beast::zlib::Flush::finish, ec);
  out.resize(head + z.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  uint32_t sum = crc.checksum() ^ (corrupt ? 0xffffffffu : 0u);
  auto size = static_cast<uint32_t>(data.size());
  for (uint32_t word : {sum, size}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(word >> shift));
  }
  return out;
}

// Closes with an RST (SO_LINGER of zero) instead of a FIN.
template <class Stream>
void resetConnection(Stream& stream) {
  boost::system::error_code ignored;
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
  lowest.socket().set_option(net::socket_base::linger(true, 0), ignored);
  lowest.socket().close(ignored);
}

awaitable<void> pause(std::chrono::milliseconds time) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(time);
  boost::system::error_code ec;
  co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
}

// Reads and drops whatever comes until the peer closes the connection (or the longest delay
// passes).
template <class Stream>
awaitable<void> holdUntilClosed(Stream& stream) {
  beast::get_lowest_layer(stream).expires_after(std::chrono::milliseconds(kMaxDelayMs));
  char sink[512];
  for (;;) {
    boost::system::error_code ec;
    co_await stream.async_read_some(net::buffer(sink), net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

http::response<http::string_body> redirectAnswer(const http::request<http::string_body>& req,
                                                 const Steering& how) {
  std::string location(req.target());
  location.replace(how.redirectsAt, how.redirectsLength, std::to_string(how.redirects - 1));
  http::response<http::string_body> res(static_cast<http::status>(how.redirectCode), req.version());
  res.set(http::field::server, "dramlet-sample-resource");
  res.set(http::field::location, location);
  if (req.find(http::field::cookie) == req.end()) {
    res.set(http::field::set_cookie,
            "first-hop=" + dramlet::tools::SampleCookieValue(req.target()) + "; Path=/");
  }
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(req.keep_alive());
  res.body() = "see " + location + "\n";
  res.prepare_payload();
  return res;
}

template <class Stream>
awaitable<void> serve(Stream& stream, const std::string& vary) {
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  for (;;) {
    lowest.expires_after(kIdleTime);
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, req, net::redirect_error(use_awaitable, ec));
    if (ec) break;

    Steering how = steer(req.target());
    if (how.hang) {
      co_await holdUntilClosed(stream);
      break;
    }
    if (how.delayMs > 0) {
      lowest.expires_never();
      co_await pause(std::chrono::milliseconds(how.delayMs));
    }
    if (how.reset == Reset::kHead) {
      resetConnection(stream);
      co_return;
    }
    http::response<http::string_body> res;
    if (how.redirects > 0) {
      res = redirectAnswer(req, how);
    } else {
      res.version(req.version());
      res.result(how.status);
      res.set(http::field::server, "dramlet-sample-resource");
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = echo(req, how.bigBytes, vary);
      if (how.gzip != Gzip::kNone) {
        res.body() = gzip(res.body(), how.gzip == Gzip::kCorrupt);
        res.set(http::field::content_encoding, "gzip");
      }
      res.prepare_payload();
    }
    lowest.expires_after(kIdleTime);
    if (how.reset == Reset::kBody) {
      std::ostringstream whole;
      whole << res;
      std::string bytes = whole.str();
      bytes.resize(bytes.size() - res.body().size() / 2);
      co_await net::async_write(stream, net::buffer(bytes), net::redirect_error(use_awaitable, ec));
      if (!ec) co_await pause(kBeforeReset);
      resetConnection(stream);
      co_return;
    }
    co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// One connection: plain, or TLS when `tls` is given.
awaitable<void> serveConnection(tcp::socket socket, std::string vary, net::ssl::context* tls) {
  if (tls == nullptr) {
    beast::tcp_stream stream(std::move(socket));
    co_await serve(stream, vary);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
  beast::get_lowest_layer(stream).expires_after(kIdleTime);
  boost::system::error_code ec;
  co_await stream.async_handshake(net::ssl::stream_base::server,
                                  net::redirect_error(use_awaitable, ec));
  if (ec) co_return;  // a client that does not trust us, or gave up
  co_await serve(stream, vary);
}

// Every connection holds a descriptor: the default soft limit (often 1024) would refuse
// connections long before the hard limit does.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

awaitable<void> acceptLoop(tcp::acceptor acceptor, std::string vary, net::ssl::context* tls) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(use_awaitable, ec));
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, or a connection reset before it was taken: the listener stays.
      std::cerr << "dramlet-sample-resource: accept: " << ec.message() << std::endl;
      co_await pause(std::chrono::milliseconds(50));
      continue;
    }
    net::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), vary, tls),
                  [](std::exception_ptr e) {
                    if (!e) return;
                    try {
                      std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                      std::cerr << "dramlet-sample-resource: " << ex.what() << std::endl;
                    }
                  });
  }
}

int fail(const std::string& text) {
  std::cerr << "dramlet-sample-resource: " << text << "\nTry --help.\n";
  return 2;
}

// Takes "--tls CERT KEY" (the one option with two values) out of `argv`.
dramlet::Result<std::vector<std::string>> takeTls(std::vector<char*>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (std::string_view(argv[i]) != "--tls") continue;
    if (i + 2 >= argv.size()) return dramlet::Error("--tls needs a certificate and a key file");
    std::vector<std::string> files = {argv[i + 1], argv[i + 2]};
    argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(i),
               argv.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    return files;
  }
  return std::vector<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  using dramlet::tools::Args;
  std::vector<char*> rest(argv + 1, argv + argc);
  auto tlsFiles = takeTls(rest);
  if (!tlsFiles) return fail(tlsFiles.error().Text());
  dramlet::Result<Args> args =
      Args::Parse(std::span<char*>(rest), {"port", "ready-file", "vary"}, {"help"});
  if (!args) return fail(args.error().Text());
  if (args->Has("help")) {
    std::cout << kHelp;
    return 0;
  }
  auto port = args->Number("port", 0, 0, 65535);
  if (!port) return fail(port.error().Text());
  raiseOpenFileLimit();

  try {
    std::optional<net::ssl::context> tls;
    if (!tlsFiles->empty()) {
      tls.emplace(net::ssl::context::tls_server);
      tls->use_certificate_chain_file((*tlsFiles)[0]);
      tls->use_private_key_file((*tlsFiles)[1], net::ssl::context::pem);
    }
    net::io_context ioc(1);
    tcp::acceptor acceptor(
        ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*port)));
    unsigned bound = acceptor.local_endpoint().port();
    net::co_spawn(ioc, acceptLoop(std::move(acceptor), args->Get("vary"), tls ? &*tls : nullptr),
                  [&ioc](std::exception_ptr e) {
                    if (e) ioc.stop();
                  });
    std::cerr << "dramlet-sample-resource: listening on " << (tls ? "https" : "http")
              << "://127.0.0.1:" << bound << "/" << std::endl;
    if (args->Has("ready-file")) {
      if (dramlet::Status s = dramlet::tools::WriteReadyFile(args->Get("ready-file"), bound); !s) {
        return fail(s.error().Text());
      }
    }
    ioc.run();
  } catch (const std::exception& e) {
    std::cerr << "dramlet-sample-resource: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
