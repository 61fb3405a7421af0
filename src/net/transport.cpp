#include "net/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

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
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  const std::string& Name() const override { return name_; }

 private:
  tcp::socket socket_;
  std::string name_;
};

class TlsTransportImpl final : public TlsTransport {
 public:
  TlsTransportImpl(tcp::socket socket, const std::string& host, std::string_view alpn)
      : context_(asio::ssl::context::tls_client),
        name_(SocketName(socket)),
        host_(host),
        stream_(std::move(socket), context_) {
    error_code ignored;
    // Honours SSL_CERT_FILE and SSL_CERT_DIR.
    context_.set_default_verify_paths(ignored);
    stream_.set_verify_mode(asio::ssl::verify_peer);
    if (!alpn.empty()) {
      SSL_set_alpn_protos(stream_.native_handle(),
                          reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
    }
  }

  asio::awaitable<std::string> Handshake() override {
    SSL* ssl = stream_.native_handle();
    error_code addressError;
    asio::ip::make_address(host_, addressError);
    // RFC 6066 section 3: no IP literal in the server name.
    if (addressError && SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1) {
      co_return "tls: cannot set the server name";
    }
    // Checks DNS names and IP addresses alike.
    if (SSL_set1_host(ssl, host_.c_str()) != 1) co_return "tls: cannot set the host to verify";
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (!ec) {
      const unsigned char* chosen = nullptr;
      unsigned length = 0;
      SSL_get0_alpn_selected(ssl, &chosen, &length);
      if (chosen != nullptr) alpn_.assign(reinterpret_cast<const char*>(chosen), length);
      co_return std::string();
    }
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return std::string("tls: failed to verify certificate: ") +
          X509_verify_cert_error_string(verify);
    }
    co_return "tls: " + ec.message();
  }

  std::string_view Alpn() const override { return alpn_; }

  asio::any_io_executor Executor() override { return stream_.get_executor(); }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buffer,
                                     asio::cancellation_slot slot) override {
    auto [ec, n] =
        co_await stream_.async_read_some(buffer, asio::bind_cancellation_slot(slot, kAwait));
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> Write(asio::const_buffer buffer,
                                  asio::cancellation_slot slot) override {
    auto [ec, n] =
        co_await asio::async_write(stream_, buffer, asio::bind_cancellation_slot(slot, kAwait));
    co_return IoResult{ec, n};
  }

  asio::awaitable<error_code> Shutdown(asio::cancellation_slot slot) override {
    // Marking the peer's close-notify as received makes SSL_shutdown finish once ours is
    // written, instead of waiting for an answer that may never come.
    SSL* ssl = stream_.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    auto [ec] = co_await stream_.async_shutdown(asio::bind_cancellation_slot(slot, kAwait));
    co_return ec;
  }

  void Close() override {
    error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
  }

  const std::string& Name() const override { return name_; }

 private:
  asio::ssl::context context_;
  std::string name_;
  std::string host_;
  std::string alpn_;
  asio::ssl::stream<tcp::socket> stream_;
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
    std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return host + ":" + std::to_string(e.port());
  };
  return "tcp " + endpoint(local) + "->" + endpoint(remote);
}

std::unique_ptr<Transport> NewTcpTransport(tcp::socket socket) {
  std::string name = SocketName(socket);
  return std::make_unique<TcpTransport>(std::move(socket), std::move(name));
}

std::unique_ptr<Transport> NewTcpTransport(tcp::socket socket, std::string name) {
  return std::make_unique<TcpTransport>(std::move(socket), std::move(name));
}

std::unique_ptr<TlsTransport> TlsTransport::New(tcp::socket socket, const std::string& host,
                                                std::string_view alpn) {
  return std::make_unique<TlsTransportImpl>(std::move(socket), host, alpn);
}

}  // namespace dramlet::net
