// The TLS layer against a loopback TLS server whose certificate a throwaway CA signed for
// localhost, 127.0.0.1 and ::1.
#include "net/tls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/throwaway_ca.h"
#include "net/connect.h"
#include "peers.h"

namespace dramlet::net {
namespace {

using namespace testing;
namespace ssl = boost::asio::ssl;

// Takes one connection and answers its TLS handshake (or fails it), then waits.
std::uint16_t ServeTls(asio::io_context& io, const dramlet::testing::ThrowawayCa& ca) {
  // Shared ownership, because this function returns before a client connects. The handler's copy
  // of the pointer keeps the context alive for the TLS stream built on it.
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain_file(ca.certFile);
  context->use_private_key_file(ca.keyFile, ssl::context::pem);
  return Serve(io, [context](tcp::socket socket) -> asio::awaitable<void> {
    ssl::stream<tcp::socket> stream(std::move(socket), *context);
    // as_tuple delivers a failed handshake as a value instead of an exception. The value is
    // dropped: a client that rejects the certificate is an expected case, and the verdict is taken
    // on the client's side.
    co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    co_await Hold(stream.next_layer());
  });
}

// "ok", or the failure's text.
asio::awaitable<std::string> handshake(std::string host, std::uint16_t port) {
  // The same `host` is used for dialling and, further down, as the name the certificate is checked
  // against.
  auto socket = co_await Connect(host, port, {});
  if (!socket) co_return "connect: " + socket.error().Text();
  auto tls = TlsTransport::New(std::move(*socket), host);
  // The outcome is kept before Close(), so the transport is shut down on both paths and the
  // handshake's own error is still the one reported.
  const Status shaken = co_await tls->Handshake();
  tls->Close();
  if (shaken) co_return "ok";
  // A failure of another kind gets a prefix, which breaks the comparison in the tests even when
  // the text itself matches.
  co_return (shaken.error().Kind() == ErrorKind::kTls ? "" : "(not kTls) ") + shaken.error().Text();
}

class TlsLayer : public ::testing::Test {
 protected:
  // Both authorities are made once for the suite and shared by its tests. The second one exists
  // only to be trusted in place of the real signer.
  static void SetUpTestSuite() {
    auto made = dramlet::testing::MakeThrowawayCa();
    auto other = dramlet::testing::MakeThrowawayCa();
    ASSERT_TRUE(made && other);
    ca_ = new dramlet::testing::ThrowawayCa(std::move(*made));
    otherCa_ = new dramlet::testing::ThrowawayCa(std::move(*other));
  }
  // The environment belongs to the whole process, so the variable is removed after each test to
  // keep it from affecting later ones.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // The server presents the certificate from ca_ in each run; only the trusted roots and the host
  // name vary. The variable has to be set before the handshake, so that verification sees the
  // chosen roots.
  std::string run(const std::string& trusted, const std::string& host) {
    setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    asio::io_context io;
    const std::uint16_t port = ServeTls(io, *ca_);
    return RunFor(io, handshake(host, port)).value_or("(timed out)");
  }

  static inline dramlet::testing::ThrowawayCa* ca_ = nullptr;
  static inline dramlet::testing::ThrowawayCa* otherCa_ = nullptr;
};

TEST_F(TlsLayer, ChecksTheCertificateAgainstTheRootsAndTheHost) {
  EXPECT_EQ(run(ca_->caFile, "127.0.0.1"), "ok");
  EXPECT_EQ(run(ca_->caFile, "localhost"), "ok");
  EXPECT_EQ(run(otherCa_->caFile, "127.0.0.1"),
            "tls: failed to verify certificate: unable to get local issuer certificate");
}

TEST_F(TlsLayer, NamesTheHostACertificateDoesNotCover) {
  // The test needs a name that reaches the loopback server but is absent from the certificate. As
  // the signer is trusted here, only the host check can fail.
  const auto name = LoopbackHostName();
  if (!name) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
  EXPECT_EQ(run(ca_->caFile, *name), "tls: certificate is not valid for " + *name);
}

TEST(HashedRoots, AreFoundByTheirNamesOnly) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that overlap on one machine out of each other's directory.
  const fs::path base = fs::temp_directory_path() / ("dramlet-roots-" + std::to_string(getpid()));
  struct Case {
    const char* name;
    std::vector<const char*> files;
    bool want;
  };
  // A match needs eight hex digits, a dot and a number: 5ed36f9.0 has only seven digits and
  // 5ed36g99.0 contains a g. One matching file is enough, whatever else lies beside it.
  const Case cases[] = {
      {"a hashed root", {"ca-certificates.crt", "5ed36f99.0"}, true},
      {"a second root of one hash", {"5ed36f99.1"}, true},
      {"a bundle alone", {"ca-certificates.crt", "ca.pem"}, false},
      {"not hex", {"5ed36g99.0"}, false},
      {"a short hash", {"5ed36f9.0"}, false},
      {"no number", {"5ed36f99.pem"}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the directory first keeps the files of one row from counting in the next; the last
    // row needs it truly empty.
    fs::remove_all(base);
    fs::create_directories(base);
    // The content is a dummy, so the answer can rest on the file names alone.
    for (const char* f : c.files) std::ofstream(base / f) << "x";
    EXPECT_EQ(HoldsHashedRoots(base.c_str()), c.want);
  }
  fs::remove_all(base);
  // The directory no longer exists at this point, which must give false just like an empty one.
  EXPECT_FALSE(HoldsHashedRoots(base.c_str()));
}

}  // namespace
}  // namespace dramlet::net
