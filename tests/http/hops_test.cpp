// The exchange's rules (the request on the wire, a redirect that carries a cookie, a gzip
// answer) over every kind of hop: a loopback literal, localhost, a name the resolver looks up,
// https, and through an HTTP proxy both in absolute form and through a CONNECT tunnel. The proxy
// is a small relay of the test's own, so that nothing is skipped for a missing package.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/throwaway_ca.h"
#include "http/http.h"
#include "peers.h"
#include "test_server.h"

namespace dramlet::http {
namespace {

using dramlet::testing::ReceivedRequest;
using dramlet::testing::Reply;
using dramlet::testing::TestServer;
using namespace std::chrono_literals;

// An HTTP proxy on 127.0.0.1 that sends every request to 127.0.0.1 at the port it names,
// whatever the host: "CONNECT h:p" opens a tunnel; "GET http://h:p/x" is passed on in origin
// form. Each connection is relayed until either side closes; every wait is bounded.
class RelayProxy {
 public:
  RelayProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      ADD_FAILURE() << "the relay proxy cannot listen";
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~RelayProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }
  std::uint16_t Port() const { return port_; }
  int Connects() const { return connects_; }

 private:
  void acceptAll() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  // Reads up to the end of the head (bounded); what came after it stays in `head`.
  static bool readHead(int fd, std::string& head) {
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  static int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // "h:p" (or "[v6]:p") from an authority: its port.
  static std::uint16_t portOf(std::string_view authority) {
    return static_cast<std::uint16_t>(
        std::atoi(std::string(authority.substr(authority.rfind(':') + 1)).c_str()));
  }

  void relay(int client) {
    std::string head;
    if (!readHead(client, head)) return (void)::close(client);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    int upstream = -1;
    if (method == "CONNECT") {
      upstream = connectTo(portOf(target));
      sendAll(client, upstream < 0 ? "HTTP/1.1 502 Bad Gateway\r\n\r\n"
                                   : "HTTP/1.1 200 Connection established\r\n\r\n");
      head.erase(0, head.find("\r\n\r\n") + 4);
    } else {
      const std::size_t hostStart = target.find("//") + 2;
      const std::size_t pathStart = target.find('/', hostStart);
      upstream = connectTo(portOf(target.substr(hostStart, pathStart - hostStart)));
      head = method + " " + target.substr(pathStart) + line.substr(sp2) + head.substr(lineEnd);
    }
    ++connects_;
    if (upstream >= 0) {
      sendAll(upstream, head);
      pump(client, upstream);
      ::close(upstream);
    }
    ::close(client);
  }

  // Both ways until either side ends (or nothing moves for 5 s).
  void pump(int a, int b) {
    char buffer[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 5000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        sendAll(p[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connects_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

// A name only the proxy reaches: the client never looks it up.
constexpr const char* kBehindProxy = "app.test";

class EveryHop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = dramlet::testing::MakeThrowawayCa("", {kBehindProxy});
    ASSERT_TRUE(made) << made.error().Text();
    ca_ = new dramlet::testing::ThrowawayCa(std::move(made).value());
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("HTTP_PROXY");
    unsetenv("HTTPS_PROXY");
  }

  // The paths of the rules: /post echoes what came; /move sets a cookie and redirects to
  // /moved, which shows the cookie it got; /gzip answers in gzip.
  static dramlet::testing::Answer serve(const ReceivedRequest& r) {
    if (r.target == "/move") {
      return Reply(302, "", {{"Location", "/moved"}, {"Set-Cookie", "k=v; Path=/"}});
    }
    if (r.target == "/moved") return Reply(200, r.method + " cookie " + r.Header("Cookie"));
    if (r.target == "/gzip") {
      return Reply(200, dramlet::testing::Gzip("unzipped"), {{"Content-Encoding", "gzip"}});
    }
    return Reply(201, r.method + " " + r.target + " host " + r.Header("Host") + " length " +
                          r.Header("Content-Length") + " body " + r.body);
  }

  static inline dramlet::testing::ThrowawayCa* ca_ = nullptr;
};

TEST_F(EveryHop, CarriesTheRulesOverEachKindOfConnection) {
  TestServer plain(serve);
  TestServer secure(serve, TestServer::Tls{ca_->certFile, ca_->keyFile});
  RelayProxy proxy;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  const std::optional<std::string> name = net::testing::LoopbackHostName();

  struct Hop {
    std::string kind;
    std::string scheme;
    std::string host;
    bool viaProxy = false;
  };
  std::vector<Hop> hops = {
      {"loopback literal", "http", "127.0.0.1"},
      {"localhost", "http", "localhost"},
      {"https", "https", "localhost"},
      {"http proxy, absolute form", "http", kBehindProxy, true},
      {"https through a CONNECT tunnel", "https", kBehindProxy, true},
  };
  if (name) hops.push_back({"a name the resolver looks up", "http", *name});

  for (const Hop& hop : hops) {
    SCOPED_TRACE(hop.kind);
    const std::uint16_t port =
        static_cast<std::uint16_t>(hop.scheme == "https" ? secure.Port() : plain.Port());
    if (hop.viaProxy) {
      setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
      setenv("HTTPS_PROXY", proxyUrl.c_str(), 1);
    } else {
      unsetenv("HTTP_PROXY");
      unsetenv("HTTPS_PROXY");
    }
    const auto request = [&](std::string method, std::string path) {
      HttpRequest r;
      r.method = std::move(method);
      r.target = {hop.scheme, hop.host, port, std::move(path)};
      r.timeout = 10s;
      return r;
    };
    const std::string authority = hop.host + ":" + std::to_string(port);

    HttpRequest posted = request("POST", "a%20b");
    posted.body = "{}";
    const HttpResult post = Fetch(posted);
    ASSERT_TRUE(post) << post.error().Text();
    EXPECT_EQ(post->status, 201);
    EXPECT_EQ(post->body, "POST /a%20b host " + authority + " length 2 body {}");

    const HttpResult moved = Fetch(request("POST", "/move"));
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_EQ(moved->body, "GET cookie k=v");

    const HttpResult zipped = Fetch(request("GET", "/gzip"));
    ASSERT_TRUE(zipped) << zipped.error().Text();
    EXPECT_EQ(zipped->body, "unzipped");
  }
  // Each of the two proxied kinds made its three exchanges (four connections) through it.
  EXPECT_EQ(proxy.Connects(), 8);
}

}  // namespace
}  // namespace dramlet::http
