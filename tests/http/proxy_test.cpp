// Exchanges through real proxies started by the test on loopback: tinyproxy, for an http target
// (the request in absolute form) and for an https target (a CONNECT tunnel). The target is this
// machine's own host name, which resolves to a loopback address but, being no loopback literal
// and not "localhost", is not exempt from the proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/throwaway_ca.h"
#include "http/http.h"
#include "peers.h"
#include "test_server.h"
#include "url_target.h"

namespace dramlet::http {
namespace {

using dramlet::testing::ReceivedRequest;
using dramlet::testing::Reply;
using dramlet::testing::TestServer;
using net::testing::Child;
using net::testing::FreePort;
using net::testing::Installed;
using net::testing::TempDir;

class ThroughTinyproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    host_ = net::testing::LoopbackHostName();
    if (!host_) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
    port_ = FreePort();
    const std::string conf = dir_.Path() + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                        << "LogLevel Connect\nBasicAuth alice s3cr3t\n";
    ASSERT_TRUE(proxy_.Start({"tinyproxy", "-d", "-c", conf}, port_)) << proxy_.Log();
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
  }
  void TearDown() override {
    unsetenv("HTTP_PROXY");
    unsetenv("HTTPS_PROXY");
    unsetenv("SSL_CERT_FILE");
  }
  std::string proxyUrl(std::string_view credentials) const {
    return "http://" + std::string(credentials) + "127.0.0.1:" + std::to_string(port_);
  }

  static HttpRequest get(std::string url) {
    HttpRequest r;
    r.method = "GET";
    r.target = TargetAt(url);
    r.fields = {{"Accept", "application/json"}};
    r.timeout = std::chrono::seconds(20);
    return r;
  }

  TempDir dir_;
  Child proxy_;
  std::uint16_t port_ = 0;
  std::optional<std::string> host_;
};

TEST_F(ThroughTinyproxy, CarriesAnHttpTargetInAbsoluteForm) {
  TestServer server([](const ReceivedRequest& r) { return Reply(200, "via " + r.Header("Via")); });
  const std::string url = "http://" + *host_ + ":" + std::to_string(server.Port()) + "/x";

  setenv("HTTP_PROXY", proxyUrl("alice:s3cr3t@").c_str(), 1);
  const auto result = Fetch(get(url));
  ASSERT_TRUE(result) << result.error().Text() << proxy_.Log();
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("tinyproxy"), std::string::npos) << result->body;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/x");

  // Wrong credentials: the proxy's refusal is the answer.
  setenv("HTTP_PROXY", proxyUrl("alice:wrong@").c_str(), 1);
  const auto refused = Fetch(get(url));
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ThroughTinyproxy, TunnelsAnHttpsTarget) {
  auto ca = dramlet::testing::MakeThrowawayCa(dir_.Path() + "/ca", {*host_});
  ASSERT_TRUE(ca) << ca.error().Text();
  setenv("SSL_CERT_FILE", ca->caFile.c_str(), 1);
  TestServer server([](const ReceivedRequest& r) { return Reply(200, "secure " + r.target); },
                    TestServer::Tls{ca->certFile, ca->keyFile});
  const std::string url = "https://" + *host_ + ":" + std::to_string(server.Port()) + "/y";

  setenv("HTTPS_PROXY", proxyUrl("alice:s3cr3t@").c_str(), 1);
  const auto result = Fetch(get(url));
  ASSERT_TRUE(result) << result.error().Text() << proxy_.Log();
  EXPECT_EQ(result->body, "secure /y");

  // A refused tunnel is a failure, and the credentials appear nowhere in its text.
  setenv("HTTPS_PROXY", proxyUrl("alice:wrong@").c_str(), 1);
  const auto refused = Fetch(get(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "Get \"" + url + "\": proxy: CONNECT refused: 401 Unauthorized");
}

}  // namespace
}  // namespace dramlet::http
