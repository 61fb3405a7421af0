// The tunnels through real proxies started by the test on loopback: tinyproxy (HTTP CONNECT) and
// microsocks (SOCKS5), each tunnelling to an echo server of the test.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "peers.h"
#include "tunnel.h"

namespace dramlet::net {
namespace {

using namespace testing;

// The strings are taken by value so that they live in the coroutine frame across each suspension;
// references could dangle once the caller's temporaries are gone.
asio::awaitable<std::string> dialAndTalk(std::string host, std::uint16_t port, std::string proxy) {
  auto socket = co_await OpenTunnel(host, port, proxy);
  if (!socket) co_return "error: " + socket.error().Text();
  co_return co_await RoundTrip(*socket, "ping");
}

std::string talk(asio::io_context& io, std::uint16_t port, const std::string& proxy) {
  auto out = RunFor(io, dialAndTalk("127.0.0.1", port, proxy));
  return out ? *out : "(timed out)";
}

// Each test gets its own tinyproxy process, directory and port. A test must call start() before
// url(), since port_ is 0 until then.
class Tinyproxy : public ::testing::Test {
 protected:
  // Starts tinyproxy with `extra` configuration lines.
  void start(const std::string& extra) {
    port_ = FreePort();
    const std::string conf = dir_.Path() + "/tinyproxy.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the proxy is started with it.
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                        << "LogLevel Connect\n"
                        << extra;
    // A fatal assertion in a helper leaves only the helper. Callers therefore wrap start() in
    // ASSERT_NO_FATAL_FAILURE, without which the test would go on with no proxy running.
    ASSERT_TRUE(proxy_.Start({"tinyproxy", "-d", "-c", conf}, port_)) << proxy_.Log();
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine without the program reports
    // a skip and not a failure.
    if (!Installed("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  }
  // `userinfo` is inserted as it is, so it must be empty or end in "@" and have special characters
  // percent-encoded.
  std::string url(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }

  // Declared before proxy_ and so destroyed after it: the directory with the configuration
  // outlives the object for the process that uses it.
  TempDir dir_;
  Child proxy_;
  std::uint16_t port_ = 0;
};

TEST_F(Tinyproxy, OpensATunnel) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  asio::io_context io;
  // The echo server and the client share this io_context, and the RunFor call inside talk() drives
  // both.
  const std::uint16_t echo = ServeEcho(io);
  EXPECT_EQ(talk(io, echo, url()), "ping") << proxy_.Log();
}

TEST_F(Tinyproxy, ChecksBasicAuthAndPorts) {
  ASSERT_NO_FATAL_FAILURE(start("BasicAuth alice s3cr3t\nConnectPort 443\nConnectPort 1\n"));
  // Only ports 443 and 1 may be tunnelled to; the echo server is on neither.
  asio::io_context io;
  const std::uint16_t echo = ServeEcho(io);
  struct Case {
    const char* name;
    std::string userinfo;
    std::uint16_t port;
    std::string want;
  };
  // %33 is the digit 3, so "s3cr%33t" must be decoded to the configured s3cr3t. The last two rows
  // use the right credentials and get 403 and 500, which shows that authentication had already
  // passed. The final row relies on nothing listening on port 1 of the loopback address.
  const Case cases[] = {
      {"no credentials", "", 1, "error: proxy: CONNECT refused: 407 Proxy Authentication Required"},
      {"wrong password", "alice:wrong@", 1, "error: proxy: CONNECT refused: 401 Unauthorized"},
      {"port not allowed", "alice:s3cr%33t@", echo,
       "error: proxy: CONNECT refused: 403 Access violation"},
      {"allowed port, nobody there", "alice:s3cr%33t@", 1,
       "error: proxy: CONNECT refused: 500 Unable to connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(talk(io, c.port, url(c.userinfo)), c.want) << proxy_.Log();
  }
}

TEST_F(Tinyproxy, TunnelsWithBasicAuth) {
  // No ConnectPort line is given here, so the echo server's arbitrary port is reachable and only
  // the credentials decide.
  ASSERT_NO_FATAL_FAILURE(start("BasicAuth alice s3cr3t\n"));
  asio::io_context io;
  const std::uint16_t echo = ServeEcho(io);
  EXPECT_EQ(talk(io, echo, url("alice:s3cr%33t@")), "ping") << proxy_.Log();
}

class Microsocks : public ::testing::Test {
 protected:
  // `auth` is appended to the command line; microsocks needs no configuration file, hence no
  // TempDir in this fixture.
  void start(std::vector<std::string> auth = {}) {
    port_ = FreePort();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    argv.insert(argv.end(), auth.begin(), auth.end());
    ASSERT_TRUE(proxy_.Start(argv, port_)) << proxy_.Log();
  }
  void SetUp() override {
    if (!Installed("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  }
  std::string url(const std::string& userinfo = "") const {
    return "socks5://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }

  Child proxy_;
  std::uint16_t port_ = 0;
};

TEST_F(Microsocks, TunnelsWithoutAuthentication) {
  ASSERT_NO_FATAL_FAILURE(start());
  asio::io_context io;
  const std::uint16_t echo = ServeEcho(io);
  EXPECT_EQ(talk(io, echo, url()), "ping") << proxy_.Log();
  // A name goes to the proxy as it is; the proxy resolves it.
  auto out = RunFor(io, [](std::uint16_t port, std::string proxy) -> asio::awaitable<std::string> {
    // The lambda captures nothing and gets the port and proxy as parameters, which are copied into
    // the coroutine frame. Captures would live in the temporary closure instead.
    auto socket = co_await OpenTunnel("localhost", port, proxy);
    if (!socket) co_return "error: " + socket.error().Text();
    co_return co_await RoundTrip(*socket, "ping");
  }(echo, url()));
  EXPECT_EQ(out.value_or("(timed out)"), "ping") << proxy_.Log();

  // A port just reported free has no listener, so the proxy's own connect fails and its reply code
  // comes back as "connection refused". The text names the target, not the proxy.
  const std::uint16_t closed = FreePort();
  EXPECT_EQ(talk(io, closed, url()),
            "error: socks connect 127.0.0.1:" + std::to_string(closed) + ": connection refused");
}

TEST_F(Microsocks, ChecksUserNameAndPassword) {
  // The password contains a colon, so the URL has to carry it as %3A and the decoded value has to
  // reach the proxy unsplit.
  ASSERT_NO_FATAL_FAILURE(start({"-u", "alice", "-P", "s3cr:t"}));
  asio::io_context io;
  const std::uint16_t echo = ServeEcho(io);
  const std::string target = "error: socks connect 127.0.0.1:" + std::to_string(echo) + ": ";
  struct Case {
    const char* name;
    std::string userinfo;
    std::string want;
  };
  // Without userinfo the client offers only the method without authentication, which this proxy
  // turns down before any password is exchanged. A wrong password fails one step later, with its
  // own text.
  const Case cases[] = {
      {"right", "alice:s3cr%3At@", "ping"},
      {"none", "", target + "no acceptable authentication methods"},
      {"wrong", "alice:wrong@", target + "user name and password rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(talk(io, echo, url(c.userinfo)), c.want) << proxy_.Log();
  }
}

}  // namespace
}  // namespace dramlet::net
