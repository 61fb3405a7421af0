#include "net/tls.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "net/internal/cancelled.h"
#include "net/internal/ip.h"

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Error tlsError(std::string_view why) { return Error(ErrorKind::kTls, "tls: " + std::string(why)); }

Error timeoutError() { return Error(ErrorKind::kTimeout, "TLS handshake timeout"); }

// The name of a root in a hashed directory: the subject's hash in 8 hex digits, "." and a number.
bool isHashName(const char* name) {
  for (int i = 0; i < 8; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return name[8] == '.' && name[9] >= '0' && name[9] <= '9';
}

}  // namespace

bool HoldsHashedRoots(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(d)) {
    if (isHashName(entry->d_name)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

namespace {

// Loads the roots into `context`. SSL_CERT_FILE and SSL_CERT_DIR, when either is set, are read
// as OpenSSL reads them. Otherwise, when the system's directory of roots is hashed (as
// update-ca-certificates and `openssl rehash` leave it; it holds the same roots as the system's
// bundle), the roots are looked up there by subject when a chain needs one, instead of parsing
// the whole bundle before the first handshake.
void loadRoots(asio::ssl::context& context) {
  const char* dir = X509_get_default_cert_dir();
  if (std::getenv(X509_get_default_cert_file_env()) == nullptr &&
      std::getenv(X509_get_default_cert_dir_env()) == nullptr && HoldsHashedRoots(dir)) {
    error_code ec;
    context.add_verify_path(dir, ec);
    if (!ec) return;
  }
  error_code ignored;
  context.set_default_verify_paths(ignored);
}

// The client context every connection shares: building one (the protocol's algorithms fetched
// from the providers, the roots loaded) costs more than a handshake. It is built again only when
// SSL_CERT_FILE or SSL_CERT_DIR changed since. A stream's SSL holds its own reference to the
// context it was made from.
std::shared_ptr<asio::ssl::context> clientContext() {
  struct Cached {
    std::mutex mutex;
    std::shared_ptr<asio::ssl::context> context;
    std::string file, dir;
    bool hasFile = false, hasDir = false;
  };
  static Cached cached;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  const std::lock_guard lock(cached.mutex);
  const auto same = [](bool has, const std::string& held, const char* now) {
    return now == nullptr ? !has : has && held == now;
  };
  if (!cached.context || !same(cached.hasFile, cached.file, file) ||
      !same(cached.hasDir, cached.dir, dir)) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    loadRoots(*context);
    cached.context = std::move(context);
    cached.hasFile = file != nullptr;
    cached.file = file != nullptr ? file : "";
    cached.hasDir = dir != nullptr;
    cached.dir = dir != nullptr ? dir : "";
  }
  return cached.context;
}

}  // namespace

class TlsClientContext {
 public:
  asio::ssl::context context{asio::ssl::context::tls_client};
};

namespace {

struct BioCloser {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Adds the certificates of `pemFile` to `store` (when given); how many it holds, or why it
// cannot be read.
Result<int> readCertificates(const std::string& pemFile, X509_STORE* store) {
  const std::unique_ptr<BIO, BioCloser> bio(BIO_new_file(pemFile.c_str(), "r"));
  if (!bio) {
    const int err = errno;
    ERR_clear_error();
    return Error("open " + pemFile + ": " + std::strerror(err != 0 ? err : EIO));
  }
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (store != nullptr) X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++count;
  }
  // The end of the file reads as a missing PEM start line.
  ERR_clear_error();
  if (count == 0) return Error(pemFile + " holds no PEM certificate");
  return count;
}

class TlsTransportImpl final : public TlsTransport {
 public:
  TlsTransportImpl(tcp::socket socket, const std::string& host, std::string_view alpn,
                   std::shared_ptr<asio::ssl::context> context)
      : context_(std::move(context)),
        name_(SocketName(socket)),
        host_(host),
        stream_(std::move(socket), *context_) {
    stream_.set_verify_mode(asio::ssl::verify_peer);
    if (!alpn.empty()) {
      SSL_set_alpn_protos(stream_.native_handle(),
                          reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
    }
  }

  asio::awaitable<Status> Handshake() override {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (internal::Cancelled(state)) co_return timeoutError();
    SSL* ssl = stream_.native_handle();
    // RFC 6066 section 3: no IP literal in the server name.
    if (!internal::ParseIp(host_) && SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1) {
      co_return tlsError("cannot set the server name");
    }
    // Checks DNS names and IP addresses alike.
    if (SSL_set1_host(ssl, host_.c_str()) != 1) co_return tlsError("cannot set the host to verify");
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (internal::Cancelled(state)) co_return timeoutError();
    if (!ec) {
      const unsigned char* chosen = nullptr;
      unsigned length = 0;
      SSL_get0_alpn_selected(ssl, &chosen, &length);
      if (chosen != nullptr) alpn_.assign(reinterpret_cast<const char*>(chosen), length);
      co_return Ok();
    }
    co_return handshakeError(SSL_get_verify_result(ssl), ec);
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
  Error handshakeError(long verify, const error_code& ec) const {
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH) {
      return tlsError("certificate is not valid for " + host_);
    }
    if (verify != X509_V_OK) {
      return tlsError(std::string("failed to verify certificate: ") +
                      X509_verify_cert_error_string(verify));
    }
    return tlsError(ec.message());
  }

  std::shared_ptr<asio::ssl::context> context_;
  std::string name_;
  std::string host_;
  std::string alpn_;
  asio::ssl::stream<tcp::socket> stream_;
};

}  // namespace

Status CheckCertificateFile(const std::string& pemFile) {
  auto read = readCertificates(pemFile, nullptr);
  if (!read) return std::move(read).error();
  return Ok();
}

Result<std::shared_ptr<const TlsClientContext>> NewTlsClientContext(const std::string& pemFile) {
  auto made = std::make_shared<TlsClientContext>();
  loadRoots(made->context);
  if (!pemFile.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(made->context.native_handle());
    auto read = readCertificates(pemFile, store);
    if (!read) return std::move(read).error();
    // A certificate of the file ends a chain by itself, without a self-signed root above it.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  }
  return std::shared_ptr<const TlsClientContext>(std::move(made));
}

std::unique_ptr<TlsTransport> TlsTransport::New(
    tcp::socket socket, const std::string& host, std::string_view alpn,
    const std::shared_ptr<const TlsClientContext>& trust) {
  // The stream needs the context's non-const handle; the context itself is never changed.
  std::shared_ptr<asio::ssl::context> context =
      trust != nullptr ? std::shared_ptr<asio::ssl::context>(
                             trust, &const_cast<TlsClientContext&>(*trust).context)
                       : clientContext();
  return std::make_unique<TlsTransportImpl>(std::move(socket), host, alpn, std::move(context));
}

}  // namespace dramlet::net
