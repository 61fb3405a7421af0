// Loopback peers for the WebSocket client tests: a raw server that speaks just enough of the
// protocol to send crafted bytes, and a bounded runner for the coroutines of one test.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "frames.h"

namespace dramlet::ws::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs `main` on a fresh io_context with whatever it spawns; fails the test when it has not
// finished within `limit` or threw.
void RunLoop(std::function<asio::awaitable<void>(asio::io_context&)> main,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// Spawns a peer's coroutine; its failures (the client hanging up) are not the test's.
void SpawnPeer(asio::any_io_executor ex, std::function<asio::awaitable<void>()> peer);

// A listener on 127.0.0.1 (or ::1) and a free port.
class Listener {
 public:
  explicit Listener(asio::any_io_executor ex, bool v6 = false);
  std::uint16_t Port() const { return port_; }
  // "ws://127.0.0.1:<port><path>"
  std::string Url(std::string_view path = "/", std::string_view scheme = "ws") const;
  asio::awaitable<tcp::socket> Accept();

 private:
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool v6_ = false;
};

// Reads the request head up to its empty line; anything after it stays in `extra`.
asio::awaitable<std::string> ReadHead(tcp::socket& socket, std::string* extra = nullptr);
// The header value named `name` in a request head ("" when missing).
std::string HeaderValue(std::string_view head, std::string_view name);
// "HTTP/1.1 101 Switching Protocols" with the right accept value for the request's key.
std::string Answer101(std::string_view requestHead);
// Reads the request and answers 101; `after` is written in the same write.
asio::awaitable<void> Upgrade(tcp::socket& socket, std::string_view after = "");

// ServerFrame (frames.h) from an opcode and the FIN bit, RSV bits clear.
std::string ServerFrame(int opcode, bool fin, std::string_view payload);
std::string CloseFrame(int code, std::string_view reason);

struct ClientFrame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};
// The next frame the client wrote; nullopt at the end of the stream.
asio::awaitable<std::optional<ClientFrame>> ReadClientFrame(tcp::socket& socket);

}  // namespace dramlet::ws::testing
