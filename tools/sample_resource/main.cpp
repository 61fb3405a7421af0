// dramlet-sample-resource: a small HTTP/1.1 resource on 127.0.0.1 that answers every request
// with a JSON echo of what it got. Path segments steer the answer:
//   /status/N   answer with status N (100 to 999)
//   /slow/MS    answer after MS milliseconds
// They combine anywhere in the path: /orders/slow/500/status/404.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/tool_args.h"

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
JSON and given as a string otherwise. In the path, /status/N answers with status N and
/slow/MS answers after MS milliseconds; both may appear anywhere in the path.

Options:
  --port N             port to listen on (default 0: a free port)
  --ready-file PATH    write the port to PATH once listening
  --help               show this text
)";

constexpr int64_t kMaxDelayMs = 10 * 60 * 1000;
constexpr auto kIdleTime = std::chrono::seconds(120);

struct Steering {
  unsigned status = 200;
  int64_t delayMs = 0;
};

// Reads /status/N and /slow/MS pairs from the path; a value that is not a number in range
// leaves the pair as an ordinary part of the path.
Steering steer(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) segments.push_back(segment);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  Steering out;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] == "status") {
      if (auto n = dramlet::tools::ParseNumber("status", segments[i + 1], 100, 999)) {
        out.status = static_cast<unsigned>(*n);
      }
    } else if (segments[i] == "slow") {
      if (auto n = dramlet::tools::ParseNumber("slow", segments[i + 1], 0, kMaxDelayMs)) {
        out.delayMs = *n;
      }
    }
  }
  return out;
}

std::string echo(const http::request<http::string_body>& req) {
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
  return json::serialize(out);
}

awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(kIdleTime);
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, req, net::redirect_error(use_awaitable, ec));
    if (ec) break;

    Steering how = steer(req.target());
    if (how.delayMs > 0) {
      stream.expires_never();
      net::steady_timer timer(co_await net::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(how.delayMs));
      co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(how.status);
    res.set(http::field::server, "dramlet-sample-resource");
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = echo(req);
    res.prepare_payload();
    stream.expires_after(kIdleTime);
    co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> acceptLoop(tcp::acceptor acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    net::co_spawn(acceptor.get_executor(), serve(std::move(socket)), [](std::exception_ptr e) {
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

}  // namespace

int main(int argc, char** argv) {
  using dramlet::tools::Args;
  dramlet::Result<Args> args =
      Args::Parse(std::span<char*>(argv + 1, argc - 1), {"port", "ready-file"}, {"help"});
  if (!args) return fail(args.error().Text());
  if (args->Has("help")) {
    std::cout << kHelp;
    return 0;
  }
  auto port = args->Number("port", 0, 0, 65535);
  if (!port) return fail(port.error().Text());

  try {
    net::io_context ioc(1);
    tcp::acceptor acceptor(
        ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*port)));
    unsigned bound = acceptor.local_endpoint().port();
    net::co_spawn(ioc, acceptLoop(std::move(acceptor)), [&ioc](std::exception_ptr e) {
      if (e) ioc.stop();
    });
    std::cerr << "dramlet-sample-resource: listening on http://127.0.0.1:" << bound << "/"
              << std::endl;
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
