/*
 * Adapts a TCP socket to the Transport interface. Reads, waits and writes are coroutines that bind
 * the caller's cancellation slot to one Asio operation and hand its error code back as a value.
 * The object owns its socket and keeps a name fixed at construction, so Name() still answers after
 * Close(). The helpers below word error codes and endpoints for failure texts.
 */
#include "net/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// as_tuple makes a failed operation yield its error_code as the first element, where plain
// use_awaitable would throw. That lets Write return the bytes already sent together with the
// error.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class TcpTransport final : public Transport {
 public:
  TcpTransport(tcp::socket socket, std::string name)
      : socket_(std::move(socket)), name_(std::move(name)) {}

  asio::any_io_executor Executor() override { return socket_.get_executor(); }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buffer,
                                     asio::cancellation_slot slot) override {
    auto [ec, n] =
        co_await socket_.async_read_some(buffer, asio::bind_cancellation_slot(slot, kAwait));
    co_return IoResult{ec, n};
  }

  asio::awaitable<error_code> WaitReadable(asio::cancellation_slot slot) override {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read,
                                            asio::bind_cancellation_slot(slot, kAwait));
    co_return ec;
  }

  asio::awaitable<IoResult> Write(asio::const_buffer buffer,
                                  asio::cancellation_slot slot) override {
    auto [ec, n] =
        co_await asio::async_write(socket_, buffer, asio::bind_cancellation_slot(slot, kAwait));
    co_return IoResult{ec, n};
  }

  asio::awaitable<error_code> Shutdown(asio::cancellation_slot) override { co_return error_code{}; }

  void Close() override {
    error_code ignored;
    // Shutdown fails on a socket that is not connected; the error_code overloads keep that from
    // throwing, so the close still runs.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  const std::string& Name() const override { return name_; }

 private:
  tcp::socket socket_;
  std::string name_;
};

}  // namespace

std::string ReasonText(const error_code& ec) {
  std::string m = ec.message();
  if (ec.category() == boost::system::system_category() && !m.empty() && m[0] >= 'A' &&
      m[0] <= 'Z') {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

std::string SocketName(const tcp::socket& socket) {
  error_code e1, e2;
  const auto local = socket.local_endpoint(e1);
  const auto remote = socket.remote_endpoint(e2);
  if (e1 || e2) return "tcp";
  auto endpoint = [](const tcp::endpoint& e) {
    const auto a = e.address();
    // An IPv6 address contains colons itself, so brackets set the port apart: "[::1]:8080".
    std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return host + ":" + std::to_string(e.port());
  };
  return "tcp " + endpoint(local) + "->" + endpoint(remote);
}

std::unique_ptr<Transport> NewTcpTransport(tcp::socket socket) {
  // Taken before the move below, which leaves `socket` without its endpoints.
  std::string name = SocketName(socket);
  return std::make_unique<TcpTransport>(std::move(socket), std::move(name));
}

std::unique_ptr<Transport> NewTcpTransport(tcp::socket socket, std::string name) {
  return std::make_unique<TcpTransport>(std::move(socket), std::move(name));
}

}  // namespace dramlet::net
