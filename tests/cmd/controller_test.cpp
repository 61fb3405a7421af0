/*
 * Tests the lookup that asks a controller over HTTPS for the simulator URL belonging to a token.
 * Local TLS servers, signed by a CA made once for the suite, play the controller and give canned
 * answers; the tests compare the resulting URL or error text, and in one case the raw request. A
 * real tinyproxy process, if installed, shows which calls pass through a proxy. Trust and proxy
 * settings travel through environment variables, which are shared by the whole process, so these
 * tests must not run concurrently in one process.
 */
#include "cmd/controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/version.h"
#include "common/throwaway_ca.h"
#include "common/wait_exit.h"
#include "http/http.h"
#include "json/json.h"
#include "peers.h"
#include "test_server.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// the same environment.
extern char** environ;

namespace dramlet::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Never;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

constexpr std::string_view kToken = "s3cr3t-token";

// Makes one connection attempt to loopback and closes it again, so true means that something was
// listening at that moment. Port and address go into the structure in network byte order. If no
// socket can be made, connect fails on the bad descriptor and the answer is false.
bool accepting(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Folds both outcomes into one string so that a table needs a single expected column. The "url "
// prefix keeps a successful but empty URL apart from an error.
std::string text(const Result<boost::urls::url>& r) {
  return r ? "url " + std::string(r->buffer()) : r.error().Text();
}

// Shares one CA and server certificate among the tests. The suite-wide setup must run before
// serve, which takes the certificate and key files from ca_, and before SetUp, which makes the CA
// trusted for the length of one test.
class ControllerLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The certificate also names this machine, for the lookup through a proxy.
    std::vector<std::string> names;
    // If the machine's name does not resolve to loopback, the list stays empty; the proxy test
    // then skips itself for the same reason.
    if (auto name = net::testing::LoopbackHostName()) names.push_back(*name);
    auto made = testing::MakeThrowawayCa(dir_.Path(), names);
    ASSERT_TRUE(made) << made.error().Text();
    // Owned by the suite through a raw pointer and released in TearDownTestSuite.
    ca_ = new testing::ThrowawayCa(std::move(made).value());
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  // The final 1 overwrites a value that is already set. Without this variable the client would not
  // know the CA, and the handshake with the test server would fail.
  void SetUp() override { setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // The caller owns the server. Handlers often capture locals by reference, so those locals have
  // to outlive it; in the loops below a fresh server lives for one row only.
  static std::unique_ptr<TestServer> serve(TestServer::Handler handler) {
    return std::make_unique<TestServer>(std::move(handler),
                                        TestServer::Tls{ca_->certFile, ca_->keyFile});
  }
  static std::string host(const TestServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

  // Static like the suite setup that fills it: the certificate and key files in it are needed by
  // each test that starts a server.
  static inline net::testing::TempDir dir_;
  static inline testing::ThrowawayCa* ca_ = nullptr;
};

TEST_F(ControllerLookup, SuccessfulAnswersGiveTheParsedSimulatorUrl) {
  const std::string sim = R"({"simulatorURL":"wss://sim.example:8443/s","token":"other"})";
  struct Case {
    const char* name;
    testing::Answer answer;
    std::string want;
  };
  // Success covers the range of 2xx codes, not just 200. A JSON null or an object without the key
  // is still a success and gives an empty URL, hence the bare "url ". Key matching ignores case,
  // and the extra token in the answer does not affect the URL.
  const Case cases[] = {
      {"200", Reply(200, sim), "url wss://sim.example:8443/s"},
      {"201", Reply(201, sim), "url wss://sim.example:8443/s"},
      {"299", Reply(299, sim), "url wss://sim.example:8443/s"},
      {"gzip", Reply(200, testing::Gzip(sim), {{"Content-Encoding", "gzip"}}),
       "url wss://sim.example:8443/s"},
      {"null", Reply(200, "null"), "url "},
      {"empty object", Reply(200, " {} "), "url "},
      {"case-folded key", Reply(200, R"({"SIMULATORURL":"wss://h/"})"), "url wss://h/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([&](const ReceivedRequest&) { return c.answer; });
    EXPECT_EQ(text(getSimulatorInstanceForToken("https", host(*server), 1, kToken)), c.want);
  }

  auto server = serve([&](const ReceivedRequest&) { return Reply(200, sim); });
  const auto url = getSimulatorInstanceForToken("https", host(*server), 1, kToken);
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(url->host(), "sim.example");
  EXPECT_EQ(url->port(), "8443");
}

TEST_F(ControllerLookup, RefusalsAndBadAnswersAreErrors) {
  // Builds the expected text by running the same JSON reader on the same body. The test thus fixes
  // the prefix and the record's name and fields without repeating the reader's wording. If the
  // reader were to accept the body, "(read)" would make the comparison fail.
  const auto unmarshal = [](std::string_view body) {
    std::string a, b;
    const json::Member members[] = {{"simulatorURL", &a}, {"token", &b}};
    const auto read = json::ReadRecord(body, "cmd.SimulationInformation", members);
    return "failed to unmarshal simulations controller response: " +
           (read ? std::string("(read)") : read.error().Text());
  };
  struct Case {
    const char* name;
    testing::Answer answer;
    std::string want;
  };
  const Case cases[] = {
      {"300", Reply(300, "multiple"), "un-expected simulations controller response: multiple"},
      {"404 empty", Reply(404), "un-expected simulations controller response: "},
      {"500 trimmed", Reply(500, " \n no such session \t"),
       "un-expected simulations controller response: no such session"},
      {"empty body", Reply(200), unmarshal("")},
      {"number url", Reply(200, R"({"simulatorURL":5})"), unmarshal(R"({"simulatorURL":5})")},
      {"array", Reply(200, "[]"), unmarshal("[]")},
      {"control character", Reply(200, R"({"simulatorURL":"wss://h\u0001/"})"),
       "parse " + text::Quote("wss://h\x01/") + ": invalid control character in URL"},
      {"bad escape", Reply(200, R"({"simulatorURL":"wss://h/%zz"})"),
       "parse \"wss://h/%zz\": invalid URL escape \"%zz\""},
      {"blank", Reply(200, R"({"simulatorURL":"wss://h/a b"})"),
       "parse \"wss://h/a b\": invalid character \" \" in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([&](const ReceivedRequest&) { return c.answer; });
    EXPECT_EQ(text(getSimulatorInstanceForToken("https", host(*server), 1, kToken)), c.want);
  }
}

// A slash in the token stays a path separator, while "?" becomes %3F and a blank becomes %20; a
// bare "?" would have started the query. Comparing the raw bytes also fixes the order of the
// headers.
TEST_F(ControllerLookup, TokenIsEscapedIntoThePath) {
  auto server = serve([](const ReceivedRequest&) { return Reply(200, "{}"); });
  ASSERT_TRUE(getSimulatorInstanceForToken("https", host(*server), 1, "a/b?c d"));
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw,
            "GET /v1/simulator/a/b%3Fc%20d HTTP/1.1\r\n"
            "Host: " +
                host(*server) +
                "\r\n"
                "User-Agent: " +
                std::string(dramlet::kUserAgent) +
                "\r\n"
                "Accept: application/json\r\n"
                "Content-Type: application/json\r\n"
                "Accept-Encoding: gzip\r\n"
                "\r\n");
}

TEST_F(ControllerLookup, ErrorTextsShowAPlaceholderForTheToken) {
  const int refused = testing::ClosedPort();
  const std::string r = "127.0.0.1:" + std::to_string(refused);
  // This handler gives no answer, so the lookup can connect but waits for headers until its time
  // limit.
  auto silent = serve([](const ReceivedRequest&) { return Never(); });
  const std::string s = host(*silent);
  // A second CA that did not sign the server's certificate. It must outlive the loop, because its
  // row keeps a pointer into the caFile string.
  auto other = testing::MakeThrowawayCa();
  ASSERT_TRUE(other) << other.error().Text();

  struct Case {
    const char* name;
    std::string hostname;
    std::chrono::nanoseconds timeout;
    const char* certFile;
    std::string want;
  };
  // The three rows with a malformed host fail while the URL is parsed, before a connection is
  // tried. Only the time limit row has a short timeout; the others get a minute so that the limit
  // does not hide the error they are after.
  const Case cases[] = {
      {"refused", r, 1min, ca_->caFile.c_str(),
       "Get \"https://" + r + "/v1/simulator/<token>\": dial tcp " + r + ": connection refused"},
      {"blank in host", "a b", 1min, ca_->caFile.c_str(),
       "parse \"https://a b/v1/simulator/<token>\": invalid character \" \" in host name"},
      {"slash in host", "a/b", 1min, ca_->caFile.c_str(),
       "parse \"https://a/b/v1/simulator/<token>\": invalid character \"/\" in host name"},
      {"bad port", "h:x", 1min, ca_->caFile.c_str(),
       "parse \"https://h:x/v1/simulator/<token>\": invalid port \":x\" after host"},
      {"time limit", s, 300ms, ca_->caFile.c_str(),
       "Get \"https://" + s +
           "/v1/simulator/<token>\": request timed out (time limit exceeded while awaiting "
           "headers)"},
      {"untrusted", s, 1min, other->caFile.c_str(),
       "Get \"https://" + s +
           "/v1/simulator/<token>\": tls: failed to verify certificate: unable to get local "
           "issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the value from SetUp for this row; TearDown clears it afterwards.
    setenv("SSL_CERT_FILE", c.certFile, 1);
    const auto got = text(getSimulatorInstanceForToken("https", c.hostname, c.timeout, kToken));
    EXPECT_EQ(got, c.want);
    // Independent of the wording above: even if an expected text were changed, the token must not
    // appear in it.
    EXPECT_EQ(got.find(kToken), std::string::npos);
  }
}

// tinyproxy on loopback with a configuration of its own, stopped by the destructor.
class Tinyproxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";

  // Writes the configuration, starts the process and waits until its port accepts connections. The
  // process id in the directory name keeps simultaneous test runs apart. Failure is not reported
  // here, so callers have to check Running.
  Tinyproxy()
      : dir_(std::filesystem::temp_directory_path() / ("tinyproxy-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    port_ = testing::ClosedPort();
    const auto config = dir_ / "tinyproxy.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child reads it. The log level matters because the test searches the log for CONNECT
    // lines.
    std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                          << "LogLevel Connect\nLogFile \"" << (dir_ / "log").string() << "\"\n";
    const std::string configText = config.string();
    // The -d option keeps tinyproxy in the foreground, so pid_ is the proxy itself and not a
    // parent that has already exited. configText has to stay alive until the spawn, since the
    // array holds its pointer.
    const char* argv[] = {kBinary, "-d", "-c", configText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns its error number directly. On failure pid_ goes back to 0, which the
    // other methods read as no child.
    if (posix_spawn(&pid_, kBinary, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    // At most 500 waits of 10 ms, about 5 s in all, ending early once the port answers or at once
    // if there is no child.
    for (int i = 0; i < 500 && pid_ != 0 && !accepting(port_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // The process is stopped before its directory goes, as its configuration and log are in there.
  ~Tinyproxy() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  // May be called repeatedly: clearing pid_ turns the second call, from the destructor, into a
  // no-op instead of a signal to a process id that may belong to something else by then.
  void Stop() {
    if (pid_ == 0) return;
    dramlet::testing::StopChild(pid_, 5s);
    pid_ = 0;
  }
  bool Running() const { return pid_ != 0 && accepting(port_); }
  int Port() const { return port_; }
  // Reads the file afresh on each call, so it shows what has been logged so far. A file that
  // cannot be opened gives an empty string.
  std::string Log() const {
    std::ifstream in(dir_ / "log");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

TEST_F(ControllerLookup, GoesThroughTheHttpsProxyWhileLocalPostsDoNot) {
  if (access(Tinyproxy::kBinary, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  const auto machine = net::testing::LoopbackHostName();
  if (!machine) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Running());
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  // Both variables are set, so the direct POST further down is a real exception for localhost and
  // not the result of a missing proxy setting for plain http.
  setenv("HTTPS_PROXY", proxyUrl.c_str(), 1);
  setenv("HTTP_PROXY", proxyUrl.c_str(), 1);

  auto controller = serve([](const ReceivedRequest&) {
    return Reply(200, R"({"simulatorURL":"wss://sim.example/"})");
  });
  // Loopback is always reached directly, and the proxy chooser recognises it by its literal
  // forms (localhost, dotted quads, IPv6). This machine's own name is a plain name to it, yet
  // resolves to loopback: the GET goes through the proxy (as CONNECT NAME:PORT), and the
  // certificate names it.
  const std::string controllerHost = *machine + ":" + std::to_string(controller->Port());
  EXPECT_EQ(text(getSimulatorInstanceForToken("https", controllerHost, 1min, kToken)),
            "url wss://sim.example/");
  EXPECT_NE(proxy.Log().find("CONNECT " + controllerHost), std::string::npos) << proxy.Log();

  TestServer local([](const ReceivedRequest&) { return Reply(200, "direct"); });
  http::HttpRequest post;
  post.method = "POST";
  post.target = {"http", "localhost", local.Port(), "/x"};
  post.body = "{}";
  const auto answer = http::Fetch(post);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->body, "direct");
  // The port number serves as the mark: had the POST gone through the proxy, the log would name
  // the local server's port.
  EXPECT_EQ(proxy.Log().find(std::to_string(local.Port())), std::string::npos) << proxy.Log();

  // Without the proxy the lookup cannot be made: it really was the way.
  proxy.Stop();
  // The controller is still running here, so the refused connection can only be the proxy's, and
  // the error says so with "proxyconnect" and the proxy's port.
  EXPECT_EQ(text(getSimulatorInstanceForToken("https", controllerHost, 1min, kToken)),
            "Get \"https://" + controllerHost +
                "/v1/simulator/<token>\": proxyconnect tcp 127.0.0.1:" +
                std::to_string(proxy.Port()) + ": connection refused");
  // SetUp and TearDown do not touch the proxy variables, so they are cleared here to keep them
  // from later tests.
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
}

}  // namespace
}  // namespace dramlet::cmd
