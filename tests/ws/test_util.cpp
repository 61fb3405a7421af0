/*
 * Runs test coroutines under a time limit and plays the server end of a WebSocket connection over
 * loopback TCP. A peer takes a socket from Listener and hands it to Upgrade, which chains
 * ReadHead, Answer101 and one write. After that it can send ServerFrame or CloseFrame bytes and
 * read with ReadClientFrame, which would take the request text for a frame if it ran first.
 */
#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace dramlet::ws::testing {

void RunLoop(std::function<asio::awaitable<void>(asio::io_context&)> main,
             std::chrono::milliseconds limit) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, main(io), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    // Peers may still have operations pending; without the stop, run_for would go on until the
    // limit although `main` has ended.
    io.stop();
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "the test did not finish within " << limit.count() << " ms";
  if (failure) std::rethrow_exception(failure);
}

void SpawnPeer(asio::any_io_executor ex, std::function<asio::awaitable<void>()> peer) {
  // co_spawn keeps the moved function object alive while the coroutine runs, so a lambda's
  // captures stay valid after this returns.
  asio::co_spawn(ex, std::move(peer), [](std::exception_ptr) {});
}

Listener::Listener(asio::any_io_executor ex, bool v6) : acceptor_(ex), v6_(v6) {
  const tcp::endpoint e(asio::ip::make_address(v6 ? "::1" : "127.0.0.1"), 0);
  acceptor_.open(e.protocol());
  acceptor_.bind(e);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

std::string Listener::Url(std::string_view path, std::string_view scheme) const {
  return std::string(scheme) + "://" + (v6_ ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port_) +
         std::string(path);
}

asio::awaitable<tcp::socket> Listener::Accept() {
  co_return co_await acceptor_.async_accept(asio::use_awaitable);
}

asio::awaitable<std::string> ReadHead(tcp::socket& socket, std::string* extra) {
  std::string buffer;
  const std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                        "\r\n\r\n", asio::use_awaitable);
  // The read may have gone past the empty line, so those bytes are copied before resize cuts them
  // off; without `extra` they are dropped.
  if (extra) *extra = buffer.substr(n);
  buffer.resize(n);
  co_return buffer;
}

std::string HeaderValue(std::string_view head, std::string_view name) {
  // The leading line break ties the match to the start of a header line. The name is matched
  // case-sensitively.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + key.size();
  return std::string(head.substr(start, head.find("\r\n", start) - start));
}

std::string Answer101(std::string_view requestHead) {
  std::string input = HeaderValue(requestHead, "Sec-WebSocket-Key");
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  // The 20-byte digest becomes 28 characters plus the NUL that EVP_EncodeBlock adds, so 32 is
  // enough; it returns 28, which trims the string.
  std::string accept(32, '\0');
  accept.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept.data()), digest, size));
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

asio::awaitable<void> Upgrade(tcp::socket& socket, std::string_view after) {
  const std::string head = co_await ReadHead(socket);
  // `after` is first read here, once the request has arrived, so the caller's bytes must live that
  // long.
  const std::string answer = Answer101(head) + std::string(after);
  co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
}

std::string ServerFrame(int opcode, bool fin, std::string_view payload) {
  return ServerFrame(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode), payload);
}

std::string CloseFrame(int code, std::string_view reason) {
  std::string p;
  // The code goes high byte first: 1000 is 0x03e8, sent as 03 then e8.
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code));
  p.append(reason);
  return ServerFrame(8, true, p);
}

asio::awaitable<std::optional<ClientFrame>> ReadClientFrame(tcp::socket& socket) {
  unsigned char h[2];
  auto [ec, n] =
      co_await asio::async_read(socket, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
  // Only a failure in these first two bytes gives nullopt; a stream that breaks later in the frame
  // throws.
  if (ec) co_return std::nullopt;
  ClientFrame f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0f;
  f.masked = (h[1] & 0x80) != 0;
  std::uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    unsigned char ext[8];
    const std::size_t size = len == 126 ? 2 : 8;
    co_await asio::async_read(socket, asio::buffer(ext, size), asio::use_awaitable);
    // The 126 or 127 was only a marker; the real length is big-endian, so 01 2c gives 300.
    len = 0;
    for (std::size_t i = 0; i < size; ++i) len = (len << 8) | ext[i];
  }
  // An all-zero mask leaves the payload as it is, so unmasked frames can take the same XOR loop.
  unsigned char mask[4] = {0, 0, 0, 0};
  if (f.masked) co_await asio::async_read(socket, asio::buffer(mask), asio::use_awaitable);
  f.payload.resize(len);
  co_await asio::async_read(socket, asio::buffer(f.payload), asio::use_awaitable);
  for (std::size_t i = 0; i < len; ++i) f.payload[i] ^= static_cast<char>(mask[i & 3]);
  co_return f;
}

}  // namespace dramlet::ws::testing
