/*
 * Proves the files of a throwaway CA by using them: an OpenSSL client and server shake hands in
 * memory, on one thread and without sockets. The tests make a CA through the fixture, pass its
 * file paths to the handshake helper and judge what comes back: whether both ends finished, and
 * what the client's verification said. The fixture remembers the directories it made and deletes
 * them after each test.
 */
#include "common/throwaway_ca.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace dramlet::testing {
namespace {

// The -1 start differs from X509_V_OK, which is 0, so an unset result cannot pass for a verified
// one.
struct Outcome {
  bool handshakeDone = false;
  long verifyResult = -1;
};

// Runs a full TLS handshake between a client trusting `trustFile` and a server presenting the
// CA's server certificate, over an in-memory BIO pair. `host` is checked as a DNS name or, when
// `isIp`, as an IP address; an empty trustFile means "trust what SSL_CERT_FILE names".
Outcome Handshake(const ThrowawayCa& ca, const std::string& trustFile, const std::string& host,
                  bool isIp) {
  SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(serverCtx, ca.certFile.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx, ca.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(serverCtx), 1);
  // OpenSSL looks up SSL_CERT_FILE during the default-paths call, so the variable must be set
  // before Handshake runs.
  if (trustFile.empty()) {
    EXPECT_EQ(SSL_CTX_set_default_verify_paths(clientCtx), 1);
  } else {
    EXPECT_EQ(SSL_CTX_load_verify_locations(clientCtx, trustFile.c_str(), nullptr), 1);
  }
  // Without SSL_VERIFY_PEER the client would finish the handshake despite a failed check, and the
  // rejection cases would see handshakeDone true.
  SSL_CTX_set_verify(clientCtx, SSL_VERIFY_PEER, nullptr);

  SSL* server = SSL_new(serverCtx);
  SSL* client = SSL_new(clientCtx);
  X509_VERIFY_PARAM* param = SSL_get0_param(client);
  if (isIp) {
    EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()), 1);
  } else {
    EXPECT_EQ(SSL_set1_host(client, host.c_str()), 1);
    SSL_set_tlsext_host_name(client, host.c_str());
  }

  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&clientBio, 0, &serverBio, 0), 1);
  // SSL_set_bio takes over the BIO, used here for both directions, so SSL_free below releases it
  // too.
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_bio(server, serverBio, serverBio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);

  Outcome out;
  bool clientDone = false;
  bool serverDone = false;
  // Neither side blocks: each runs until it needs bytes from the other and reports
  // SSL_ERROR_WANT_READ, then the other gets its turn. A different error ends the loop with that
  // side's flag still false. Twenty rounds bound an exchange that makes no progress.
  for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
    if (!clientDone) {
      int r = SSL_do_handshake(client);
      if (r == 1) {
        clientDone = true;
      } else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) {
        break;
      }
    }
    if (!serverDone) {
      int r = SSL_do_handshake(server);
      if (r == 1) {
        serverDone = true;
      } else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) {
        break;
      }
    }
  }
  out.handshakeDone = clientDone && serverDone;
  // The reason for a refusal outlives the failed handshake, but must be read before the SSL object
  // is freed.
  out.verifyResult = SSL_get_verify_result(client);
  // Errors left in this thread's queue could mislead SSL_get_error in the next handshake.
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(clientCtx);
  SSL_CTX_free(serverCtx);
  return out;
}

class ThrowawayCaTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A directory may be listed twice or lie inside one already removed; remove_all does nothing
    // for a missing path.
    for (const std::string& dir : made_) std::filesystem::remove_all(dir);
  }
  ThrowawayCa Make(const std::string& dir = "") {
    Result<ThrowawayCa> ca = MakeThrowawayCa(dir);
    EXPECT_TRUE(ca.ok()) << (ca.ok() ? "" : ca.error().Text());
    // ASSERT macros cannot be used in a function that returns a value, so a failure yields an
    // empty ThrowawayCa and callers check dir before going on.
    if (!ca.ok()) return {};
    made_.push_back(ca->dir);
    return *ca;
  }
  std::vector<std::string> made_;
};

TEST_F(ThrowawayCaTest, ServerCertificateVerifiesForEveryLoopbackName) {
  ThrowawayCa ca = Make();
  ASSERT_FALSE(ca.dir.empty());
  struct Case {
    std::string host;
    bool isIp;
  };
  for (const Case& c : {Case{"localhost", false}, Case{"127.0.0.1", true}, Case{"::1", true}}) {
    SCOPED_TRACE(c.host);
    Outcome out = Handshake(ca, ca.caFile, c.host, c.isIp);
    EXPECT_TRUE(out.handshakeDone);
    EXPECT_EQ(out.verifyResult, X509_V_OK) << X509_verify_cert_error_string(out.verifyResult);
  }
}

TEST_F(ThrowawayCaTest, VerificationStillRejectsWhatItShould) {
  ThrowawayCa ca = Make();
  ThrowawayCa other = Make();
  ASSERT_FALSE(ca.dir.empty());
  ASSERT_FALSE(other.dir.empty());
  struct Case {
    const char* name;
    std::string trust;
    std::string host;
    bool isIp;
    long want;
  };
  // Each case spoils one thing and keeps the rest right, so the expected code points at that one
  // check.
  const Case cases[] = {
      {"another CA", other.caFile, "localhost", false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"another name", ca.caFile, "example.com", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"another address", ca.caFile, "127.0.0.2", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Handshake(ca, c.trust, c.host, c.isIp);
    EXPECT_FALSE(out.handshakeDone);
    EXPECT_EQ(out.verifyResult, c.want) << X509_verify_cert_error_string(out.verifyResult);
  }
}

// Clients trust the CA through SSL_CERT_FILE and the default verify paths.
TEST_F(ThrowawayCaTest, TrustedThroughSslCertFile) {
  ThrowawayCa ca = Make();
  ASSERT_FALSE(ca.dir.empty());
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old != nullptr ? old : "";
  setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  // Nothing between setting and restoring the variable may leave the test early, so the outcome is
  // checked only afterwards.
  Outcome out = Handshake(ca, "", "localhost", false);
  if (old != nullptr) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  EXPECT_TRUE(out.handshakeDone);
  EXPECT_EQ(out.verifyResult, X509_V_OK) << X509_verify_cert_error_string(out.verifyResult);
}

TEST_F(ThrowawayCaTest, WritesIntoAGivenDirectoryWithAPrivateKey) {
  std::string parent = Make().dir;  // a fresh scratch directory, removed afterwards
  ASSERT_FALSE(parent.empty());
  std::string dir = parent + "/nested";
  ThrowawayCa ca = Make(dir);
  EXPECT_EQ(ca.dir, dir);
  EXPECT_EQ(ca.caFile, dir + "/ca.pem");
  EXPECT_EQ(ca.certFile, dir + "/server.pem");
  EXPECT_EQ(ca.keyFile, dir + "/server.key");
  struct stat st;
  ASSERT_EQ(::stat(ca.keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Writing again over the same directory replaces the files with a new, working pair.
  ThrowawayCa again = Make(dir);
  // Handshake also checks that key and certificate match, so replacing just one of them would fail
  // here.
  Outcome out = Handshake(again, again.caFile, "localhost", false);
  EXPECT_TRUE(out.handshakeDone);
}

TEST_F(ThrowawayCaTest, ReportsADirectoryItCannotUse) {
  ThrowawayCa ca = Make();
  ASSERT_FALSE(ca.dir.empty());
  Result<ThrowawayCa> bad = MakeThrowawayCa(ca.caFile);  // a file, not a directory
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "not a directory: " + ca.caFile);
}

}  // namespace
}  // namespace dramlet::testing
