// Peers for the dialer tests, all on loopback: scripted servers on an io_context, an echo
// server, child processes (real proxies) and a bounded way to run a coroutine to its end.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dramlet::net::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs `task` on `io` until it ends or `limit` passes (nullopt then). Emits terminal
// cancellation on `cancel` after `cancelAfter` when both are given.
template <typename T>
std::optional<T> RunFor(asio::io_context& io, asio::awaitable<T> task,
                        std::chrono::milliseconds limit = 10s,
                        std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt);

// Accepts one connection on `address`:0 and hands it to `serve`; returns the port.
using Script = std::function<asio::awaitable<void>(tcp::socket)>;
std::uint16_t Serve(asio::io_context& io, Script serve, const char* address = "127.0.0.1");

// Accepts any number of connections and echoes what each sends.
std::uint16_t ServeEcho(asio::io_context& io, const char* address = "127.0.0.1");

// Script helpers.
asio::awaitable<std::string> ReadExactly(tcp::socket& s, std::size_t n);
asio::awaitable<std::string> ReadHead(tcp::socket& s);  // up to and with the empty line
asio::awaitable<void> Write(tcp::socket& s, std::string bytes);
// Writes each piece separately with a short pause between them.
asio::awaitable<void> WritePieces(tcp::socket& s, std::vector<std::string> pieces);
asio::awaitable<void> Echo(tcp::socket& s);
// Waits until the peer closes (or the io_context ends).
asio::awaitable<void> Hold(tcp::socket& s);

// Writes `out` and reads as many bytes back: the round trip through a tunnel.
asio::awaitable<std::string> RoundTrip(tcp::socket& s, std::string out);

// A port nobody listens on right now (bound then released).
std::uint16_t FreePort();
bool HaveIpv6Loopback();

// A child process, stopped (SIGTERM, then SIGKILL) when destroyed. Output goes to a log file.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  // Starts argv[0] (looked up in PATH) and waits up to 5 s until 127.0.0.1:port accepts.
  bool Start(const std::vector<std::string>& argv, std::uint16_t port);
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// This machine's own name when it resolves to 127.0.0.1 alone (as /etc/hosts usually has it):
// a loopback target that the proxy choice does not recognise as one.
std::optional<std::string> LoopbackHostName();

// Whether `name` is an executable on PATH.
bool Installed(const std::string& name);

// A fresh temporary directory, removed when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// ---- implementation of the template ----

template <typename T>
std::optional<T> RunFor(asio::io_context& io, asio::awaitable<T> task,
                        std::chrono::milliseconds limit,
                        std::optional<std::chrono::milliseconds> cancelAfter) {
  // The state outlives this call if the task does (when it overran `limit`).
  struct State {
    std::optional<T> out;
    bool threw = false;
    asio::cancellation_signal cancel;
  };
  auto state = std::make_shared<State>();
  asio::co_spawn(
      io, std::move(task),
      asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e, T value) {
        if (e) {
          state->threw = true;
        } else {
          state->out.emplace(std::move(value));
        }
      }));
  const auto start = std::chrono::steady_clock::now();
  bool cancelled = false;
  while (!state->out && !state->threw) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= limit) break;
    auto until = start + limit;
    if (cancelAfter && !cancelled) {
      if (now - start >= *cancelAfter) {
        state->cancel.emit(asio::cancellation_type::terminal);
        cancelled = true;
        continue;
      }
      until = start + *cancelAfter;
    }
    if (io.stopped()) io.restart();
    io.run_one_until(until);
  }
  return std::move(state->out);
}

}  // namespace dramlet::net::testing
