/*
 * A small HTTP/1.1 server for tests that plays out scripted answers, faulty ones included. Free
 * functions such as Reply and Drip build an Answer; the test's handler picks one for each request.
 * One thread runs every coroutine: accept() starts a session per connection, and serve() reads a
 * request, calls the handler, records the request and then acts out the answer. Test threads share
 * with it the recorded requests, guarded by a mutex, and an atomic count of connections. The last
 * function builds gzip data without compressing.
 */
#include "test_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

namespace dramlet::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple instead of as exceptions, so a coroutine can
// simply return when its peer goes away.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative values, which a plain char
  // above 127 can have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    // Other codes get a filler text: 503 is sent as "503 Status".
    default:
      return "Status";
  }
}

std::string render(const Answer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  // The length lets the client find the end of the body while the connection stays open for
  // another request.
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
  return out + a.body;
}

}  // namespace

Answer Reply(int status, std::string body, Headers headers, std::chrono::milliseconds delay) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  a.delay = delay;
  return a;
}

int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is zero, so the system picks a free one, which getsockname then reads back.
  // The socket never listens and is closed at once, so connections to that port are refused until
  // some other program takes it.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

Answer Never() {
  Answer a;
  a.never = true;
  return a;
}

Answer Raw(std::string bytes, bool holdOpen) {
  Answer a;
  // An empty text counts as no raw bytes: serve() then sends the rendered form instead.
  a.raw = std::move(bytes);
  a.holdOpen = holdOpen;
  return a;
}

Answer Drip(std::string bytes, std::chrono::milliseconds every) {
  Answer a;
  a.raw = std::move(bytes);
  // Keeps the connection open after the last byte, so the client sees a pause and not an end of
  // stream. Five bytes at 10 ms take about 50 ms.
  a.holdOpen = true;
  a.dripEvery = every;
  return a;
}

Answer Reset(std::string bytes) {
  Answer a;
  a.raw = std::move(bytes);
  a.reset = true;
  return a;
}

std::string ReceivedRequest::Header(std::string_view name) const {
  // The colon is part of the match, so asking for "Accept" does not find "Accept-Encoding".
  const std::string want = lower(name) + ":";
  std::string_view rest(raw);
  // Cuts off the body, which could contain text that looks like a field. The last line then has no
  // line break, which is what ends the loop below.
  rest = rest.substr(0, rest.find("\r\n\r\n"));
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const auto line = rest.substr(0, end);
    if (lower(line.substr(0, want.size())) == want) {
      auto value = line.substr(want.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return "";
}

struct TestServer::Impl {
  // Everything the coroutines use is declared before the io_context, which destroys them.
  Handler handler;
  bool record;
  std::optional<asio::ssl::context> tls;
  mutable std::mutex mu;
  mutable std::condition_variable received;
  std::vector<ReceivedRequest> requests;
  // Atomic because the test reads it while the server's thread counts.
  std::atomic<int> connections{0};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Waits until the server stops.
  asio::awaitable<void> forever() {
    // A timer that does not expire suspends just this coroutine; the thread stays free for the
    // other connections.
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    co_await timer.async_wait(kNoThrow);
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream) {
    std::string buffer;
    for (;;) {
      // The read may go past the blank line. headEnd marks where the head ends, and what follows
      // in the buffer is the start of the body or of the next request.
      auto [ec, headEnd] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer),
                                                           "\r\n\r\n", kNoThrow);
      if (ec) co_return;
      ReceivedRequest req;
      const std::string head = buffer.substr(0, headEnd);
      req.raw = head;
      req.method = head.substr(0, head.find(' '));
      const auto targetStart = req.method.size() + 1;
      // For "POST /x HTTP/1.1" the method has 4 characters, the target starts at 5 and the next
      // space is at 7, which leaves "/x".
      req.target = head.substr(targetStart, head.find(' ', targetStart) - targetStart);
      std::size_t length = 0;
      if (const auto cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      buffer.erase(0, headEnd);
      // Only the missing part is read: with 3 of 7 body bytes already in the buffer, it asks for 4
      // more.
      if (buffer.size() < length) {
        auto [rec, n] =
            co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                      asio::transfer_exactly(length - buffer.size()), kNoThrow);
        if (rec) co_return;
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      req.raw += req.body;

      // Runs on the server's only thread, so a handler that blocks holds up every connection. Slow
      // answers use the delay below instead.
      Answer answer = handler(req);
      // Recorded before any delay, so WaitForRequests can return while the answer is still held
      // back or will never come.
      if (record) {
        std::lock_guard lock(mu);
        requests.push_back(std::move(req));
        received.notify_all();
      }
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(io, answer.delay);
        co_await timer.async_wait(kNoThrow);
      }
      if (answer.never) {
        co_await forever();
        co_return;
      }
      const std::string bytes = answer.raw.empty() ? render(answer) : answer.raw;
      if (answer.dripEvery.count() > 0) {
        // Taken by reference because the buffer points at the byte itself, which has to stay valid
        // while the write is suspended.
        for (const char& byte : bytes) {
          auto [wec, written] =
              co_await asio::async_write(stream, asio::buffer(&byte, 1), kNoThrow);
          if (wec) co_return;
          asio::steady_timer timer(io, answer.dripEvery);
          co_await timer.async_wait(kNoThrow);
        }
      } else {
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(bytes), kNoThrow);
        if (wec) co_return;
      }
      if (answer.reset) {
        // SO_LINGER with a zero time: the close sends a reset instead of the end of stream.
        boost::system::error_code ignored;
        // The lowest layer is the TCP socket for both plain and TLS streams, so the reset skips
        // any TLS closing exchange.
        auto& socket = stream.lowest_layer();
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      }
      if (answer.holdOpen) co_await forever();
      // The server cannot know whether raw bytes form a complete answer, so it closes the
      // connection after them. After a rendered answer it loops for the next request.
      if (!answer.raw.empty()) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      co_await serve(socket);
      co_return;
    }
    // The stream lives in this coroutine's frame, as serve() only holds a reference to it.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (!ec) co_await serve(stream);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      ++connections;
      // Detached, so the loop goes straight back to accepting and connections are served side by
      // side.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

TestServer::TestServer(Handler handler, std::optional<Tls> tls, bool record)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->record = record;
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certFile);
    impl_->tls->use_private_key_file(tls->keyFile, asio::ssl::context::pem);
  }
  // Port 0 lets the system choose, so servers in parallel tests do not collide; Port() reports the
  // choice.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // Queued before the thread starts, because run() returns at once when it has no work. The socket
  // is already listening, so a client may connect as soon as the constructor is done.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestServer::~TestServer() {
  // Stopping makes run() return even with sessions still waiting. The join must follow before the
  // Impl is destroyed, since the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

int TestServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<ReceivedRequest> TestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool TestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // False when the limit passes first. Requests that came before the call count too.
  return impl_->received.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

int TestServer::Connections() const { return impl_->connections; }

std::string Gzip(std::string_view text) {
  // The table and the loop below compute the CRC-32 that gzip puts in its trailer, starting from
  // all ones and inverted at the end.
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : text)
    crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;

  const auto le32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The length is given because the header contains zero bytes, at which the literal would
  // otherwise end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // Stored deflate blocks (RFC 1951 section 3.2.4), at most 65535 bytes each.
  std::size_t pos = 0;
  // The body runs at least once, so empty text still gets its one final block. 70000 bytes make
  // two: 65535 with the flag 0, then 4465 with the flag 1.
  do {
    const std::size_t n = std::min<std::size_t>(65535, text.size() - pos);
    const bool last = pos + n == text.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    // The length is repeated with its bits inverted, low byte first: 5 gives 05 00 FA FF.
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(text.substr(pos, n));
    pos += n;
  } while (pos < text.size());
  le32(out, crc);
  // The trailer ends with the size of the text modulo 2^32, hence the cast.
  le32(out, static_cast<std::uint32_t>(text.size()));
  return out;
}

}  // namespace dramlet::testing
