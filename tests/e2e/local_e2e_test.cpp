// The local resource as users run it: over HTTPS with a development certificate (our sample
// resource with --tls, Python's http.server wrapped in ssl, nghttpd speaking only HTTP/2),
// with extra request fields, with the log as JSON lines, and with nothing listening. The
// built dramlet runs against the local simulator; every peer is a child process on 127.0.0.1
// with a free port, every wait is bounded, and every child is killed when its test ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/throwaway_ca.h"
#include "json/json.h"
#include "test_server.h"

namespace {

namespace bjson = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Child = dramlet::testing::ChildProcess;

constexpr auto kStartLimit = 15s;  // generous: the machine running the suite may be busy
constexpr auto kSessionLimit = 30s;

// A newline at the end of the text adds no empty entry: "a\nb\n" gives two lines. The jq check
// below compares such counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The simulator's record entries that carry `key`, one JSON object per line.
std::vector<bjson::object> entries(const std::string& out, std::string_view key) {
  std::vector<bjson::object> found;
  for (const std::string& line : lines(out)) {
    boost::system::error_code ec;
    bjson::value v = bjson::parse(line, ec);
    // A half-written last line does not parse and is passed over, so this can be called on output
    // that is still growing.
    if (!ec && v.is_object() && v.as_object().contains(key)) found.push_back(v.as_object());
  }
  return found;
}

// The answers the simulator got, by activity id: {status, body}.
std::map<std::string, std::pair<int64_t, std::string>> answers(const std::string& out) {
  // A second answer with the same id replaces the first, so the size of the map is the number of
  // distinct ids, not of answers. An answer without one of the three members throws and fails the
  // test.
  std::map<std::string, std::pair<int64_t, std::string>> byId;
  for (const bjson::object& a : entries(out, "answer")) {
    const bjson::object& msg = a.at("answer").as_object();
    byId[std::string(msg.at("id").as_string())] = {msg.at("statusCode").to_number<int64_t>(),
                                                   std::string(msg.at("body").as_string())};
  }
  return byId;
}

// Builds one scenario step by pasting text together: `port` goes in as a bare number and `body` as
// a JSON value, while `id` and `path` land between quotes unescaped and must not need escaping.
// With "a", "/x" and "80" the result is
// {"request":{"id":"a","verb":"POST","port":80,"path":"/x","body":{}}}.
std::string request(const std::string& id, const std::string& path, const std::string& port,
                    const std::string& body = "{}") {
  return R"({"request":{"id":")" + id + R"(","verb":"POST","port":)" + port + R"(,"path":")" +
         path + R"(","body":)" + body + "}}";
}

// Owns the directory and the child processes of one test. A test first starts its local servers
// and then calls session(), which appends a simulator and a client to the same list, so the
// servers come first in children_.
class LocalE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/dramlet-local-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The children go before the directory, since their certificates, ready files and logs live in
    // it.
    children_.clear();
    std::filesystem::remove_all(dir_);
  }

  // A failed start is recorded as a test failure but still returns the child, whose running state
  // then ends the wait that follows. The reference survives later starts because children_ holds
  // pointers.
  Child& start(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}) {
    children_.push_back(std::make_unique<Child>(argv, env, ""));
    EXPECT_EQ(children_.back()->startError(), "");
    return *children_.back();
  }

  bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
    return dramlet::testing::PumpUntil(children_, done, limit);
  }

  // Waits for `file` to hold a port, written by a child once it listens; 0 when it does not.
  int readyPort(const std::string& file, Child& child) {
    int port = 0;
    waitFor(
        [&] {
          std::ifstream in(file);
          // A file that is missing or empty leaves the port at 0 and the polling goes on. A child
          // that has ended stops it at once, so a server that refuses its certificate does not
          // cost the whole limit.
          return static_cast<bool>(in >> port) || !child.running();
        },
        kStartLimit);
    EXPECT_NE(port, 0) << "did not start: " << child.err();
    return port;
  }

  // The sample resource, over TLS with `cert` and `key` when given.
  int startSampleResource(const std::string& cert = "", const std::string& key = "") {
    // The count is taken before the new child is added: in a fresh test the first resource writes
    // resource.0.port and the second resource.1.port, so neither reads the other's port.
    const std::string ready = dir_ + "/resource." + std::to_string(children_.size()) + ".port";
    std::vector<std::string> argv = {DRAMLET_SAMPLE_RESOURCE_BIN, "--ready-file", ready};
    if (!cert.empty()) argv.insert(argv.end(), {"--tls", cert, key});
    return readyPort(ready, start(argv));
  }

  // Python's http.server wrapped in ssl: answers a POST with 201 and the path it got.
  int startPythonHttps(const std::string& cert, const std::string& key) {
    const std::string ready = dir_ + "/python.port";
    // The script gets the certificate, the key and the ready file as sys.argv[1] to [3], and binds
    // port 0 to be given a free one. It writes the port to a temporary name and renames it, so
    // that readyPort never reads half a number. Content-Length is needed because an HTTP/1.1
    // connection stays open after the answer, and the X-Tenant field is echoed to show that
    // --header arrived.
    const std::string script = R"(
import http.server, ssl, sys, os
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = ("python saw " + self.path + " " + self.headers.get("X-Tenant", "-")).encode()
        self.send_response(201)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]) + "\n")
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
server.serve_forever()
)";
    return readyPort(ready, start({"/usr/bin/python3", "-c", script, cert, key, ready}));
  }

  // The simulator with a scenario (one step a line); its port once it listens.
  Child& startSimulator(const std::vector<std::string>& scenario, int& port) {
    const std::string file = dir_ + "/scenario.jsonl";
    {
      // The inner scope closes the stream, and so flushes the scenario to disk, before the
      // simulator opens it. The file name is the same for each session of a test and is
      // overwritten.
      std::ofstream out(file);
      for (const std::string& step : scenario) out << step << "\n";
    }
    Child& sim = start({DRAMLET_SIMULATOR_BIN, "--ca-dir", dir_ + "/ca", "--scenario", file});
    port = 0;
    waitFor(
        [&] {
          // The simulator has no ready file here: its port is read from the "listening" entry of
          // its own output, searched again at each poll.
          for (bjson::object& o : entries(sim.out(), "listening")) {
            port = static_cast<int>(o.at("listening").at("port").to_number<int64_t>());
          }
          return port != 0 || !sim.running();
        },
        kStartLimit);
    EXPECT_NE(port, 0) << "the simulator did not start: " << sim.err();
    return sim;
  }

  // One whole session: the scenario's requests, then a close once `answers` have come. Returns
  // the simulator's output; the client's standard error goes to `clientErr`.
  std::string session(const std::vector<std::string>& requests, std::size_t answers,
                      const std::vector<std::string>& flags, std::string* clientErr = nullptr) {
    std::vector<std::string> scenario = requests;
    // The close has to come after this step, or it could end the session before the answers are
    // in. For two answers the step reads {"wait_answers":2,"timeout_ms":20000}; its 20 s stay
    // below the 30 s the client is given.
    scenario.push_back(R"({"wait_answers":)" + std::to_string(answers) + R"(,"timeout_ms":20000})");
    scenario.push_back(R"({"close":1000,"reason":"done"})");
    int port = 0;
    Child& sim = startSimulator(scenario, port);
    // startSimulator has already recorded the failure; the empty output makes the caller's check
    // for an answer fail as well.
    if (port == 0) return "";
    std::vector<std::string> argv = {DRAMLET_BINARY, "--simulator",
                                     "wss://127.0.0.1:" + std::to_string(port), "--token", "t"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // This CA is for the connection to the simulator alone. What the client trusts at the local
    // resource is set by --local-cacert in `flags`.
    Child& client = start(argv, {{"SSL_CERT_FILE", dir_ + "/ca/ca.pem"}});
    waitFor([&] { return !client.running(); }, kSessionLimit);
    EXPECT_EQ(client.exitStatus(), 0) << client.err();
    // The simulator's output is returned only once it has ended, or the limit has passed, so that
    // the last answers are not cut off.
    waitFor([&] { return !sim.running(); }, kStartLimit);
    if (clientErr != nullptr) *clientErr = client.err();
    return sim.out();
  }

  // Declared before children_, so the path is still valid while the children are destroyed.
  std::string dir_;
  std::vector<std::unique_ptr<Child>> children_;
};

// --- --local-tls ----------------------------------------------------------------------------

TEST_F(LocalE2eTest, LocalTlsReachesHttpsServersWithADevelopmentCertificate) {
  // Two ways to trust a server: through the CA that signed its certificate, or through a
  // self-signed certificate that is its own root. Each helper names the file to trust as caFile.
  auto ca = dramlet::testing::MakeThrowawayCa(dir_ + "/local-ca");
  ASSERT_TRUE(ca.ok()) << ca.error().Text();
  auto leaf = dramlet::testing::MakeSelfSignedLeaf({"localhost"}, dir_ + "/leaf");
  ASSERT_TRUE(leaf.ok()) << leaf.error().Text();

  // These three servers become children_[0] to children_[2]; the loop below relies on that when it
  // drops the other children. A further server started here has to raise the number there.
  const int sampleCa = startSampleResource(ca->certFile, ca->keyFile);
  const int sampleLeaf = startSampleResource(leaf->certFile, leaf->keyFile);
  const int python = startPythonHttps(ca->certFile, ca->keyFile);
  ASSERT_NE(sampleCa, 0);
  ASSERT_NE(sampleLeaf, 0);
  ASSERT_NE(python, 0);

  // One request to one server: what the client is told to trust, where the request goes, and the
  // status and body that must come back to the simulator.
  struct Case {
    const char* name;
    std::string trusted;  // --local-cacert
    int port;
    std::string path;
    int64_t status;
    std::string body;  // the answer's body; a trailing * means "starts with"
  };
  const std::string p1 = std::to_string(sampleCa);
  // The redirect case asks for /redirect/2/gzip/ok and must end at /redirect/0/gzip/ok with method
  // and body kept; the cookie's value is left open by the star. The last case sends a request to
  // the CA-signed server while trusting only the self-signed certificate, so the answer is a 500
  // that carries the TLS error.
  const Case cases[] = {
      {"sample resource, mkcert-like CA", ca->caFile, sampleCa, "/orders", 200,
       R"({"method":"POST","path":"/orders","body":{"n":1}})"},
      {"sample resource, the server's own self-signed certificate", leaf->caFile, sampleLeaf,
       "/status/404", 404, R"({"method":"POST","path":"/status/404","body":{"n":1}})"},
      {"redirects, cookies and gzip as for http", ca->caFile, sampleCa, "/redirect/2/gzip/ok", 200,
       R"({"method":"POST","path":"/redirect/0/gzip/ok","body":{"n":1},"cookie":*)"},
      {"python's http.server in ssl", ca->caFile, python, "/py", 201, "python saw /py acme"},
      {"a certificate for another CA than the one trusted", leaf->caFile, sampleCa, "/x", 500,
       "Post \"https://localhost:" + p1 +
           "/x\": tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    const std::string out =
        session({request("a", c.path, std::to_string(c.port), R"({"n":1})")}, 1,
                {"--local-tls", "--local-cacert", c.trusted, "--header", "X-Tenant: acme"}, &err);
    const auto got = answers(out);
    // Checked before at(), which would throw on a missing id and hide both outputs.
    ASSERT_EQ(got.count("a"), 1u) << out << err;
    EXPECT_EQ(got.at("a").first, c.status);
    if (c.body.ends_with('*')) {
      // The star itself is cut off before comparing, so everything up to "cookie": has to match
      // exactly.
      EXPECT_TRUE(got.at("a").second.starts_with(c.body.substr(0, c.body.size() - 1)))
          << got.at("a").second;
    } else {
      EXPECT_EQ(got.at("a").second, c.body);
    }
    // A session leaves five children, the three servers, a simulator and a client; shrinking to
    // three destroys the last two. Nothing may keep a reference to them past this point.
    children_.resize(3);  // the servers stay for the next case
  }
}

TEST_F(LocalE2eTest, LocalTlsChecksTheNameAndTheRoots) {
  // The session trusts only the certificate for other.test. The first server therefore passes the
  // chain check and fails on its name, while the second fails on the chain, and the two error
  // texts tell the checks apart.
  auto other = dramlet::testing::MakeSelfSignedLeaf({"other.test"}, dir_ + "/other");
  ASSERT_TRUE(other.ok()) << other.error().Text();
  auto ca = dramlet::testing::MakeThrowawayCa(dir_ + "/local-ca");
  ASSERT_TRUE(ca.ok()) << ca.error().Text();
  const int wrongName = startSampleResource(other->certFile, other->keyFile);
  const int unknownCa = startSampleResource(ca->certFile, ca->keyFile);
  ASSERT_NE(wrongName, 0);
  ASSERT_NE(unknownCa, 0);
  const std::string a = std::to_string(wrongName);
  const std::string b = std::to_string(unknownCa);
  // Trusted, but not for localhost; and, without --local-cacert, a CA nobody trusts.
  const std::string out = session({request("name", "/x", a), request("roots", "/y", b)}, 2,
                                  {"--local-tls", "--local-cacert", other->caFile});
  const auto got = answers(out);
  // Both failures must come back as answers of their own: one refused handshake does not end the
  // session or swallow the other request.
  ASSERT_EQ(got.size(), 2u) << out;
  EXPECT_EQ(got.at("name"), std::make_pair(int64_t{500}, "Post \"https://localhost:" + a +
                                                             "/x\": tls: certificate is not "
                                                             "valid for localhost"));
  EXPECT_EQ(got.at("roots"),
            std::make_pair(int64_t{500}, "Post \"https://localhost:" + b +
                                             "/y\": tls: failed to verify certificate: unable "
                                             "to get local issuer certificate"));
}

// nghttpd offers only "h2": the client must speak HTTP/2 when the server picks it.
TEST_F(LocalE2eTest, LocalTlsSpeaksHttp2ToAServerThatOnlySpeaksIt) {
  // A missing tool skips the test instead of failing it, so the suite runs on machines without
  // nghttpd.
  if (std::system("command -v nghttpd >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "nghttpd is not installed";
  }
  auto ca = dramlet::testing::MakeThrowawayCa(dir_ + "/local-ca");
  ASSERT_TRUE(ca.ok()) << ca.error().Text();
  std::filesystem::create_directories(dir_ + "/docs");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts. Its final newline is not part of the body expected below.
  std::ofstream(dir_ + "/docs/hello.json") << "{\"served\":\"over h2\"}\n";
  // nghttpd is given its port on the command line and reports none back, so a port nobody listens
  // on is picked beforehand.
  const int port = dramlet::testing::ClosedPort();
  // nghttpd takes the key before the certificate, the reverse of the sample resource's --tls.
  Child& server = start({"/usr/sbin/nghttpd", "-d", dir_ + "/docs", "--address=127.0.0.1",
                         std::to_string(port), ca->keyFile, ca->certFile});
  // Ready once it accepts a connection.
  ASSERT_TRUE(waitFor(
      [&] {
        // /dev/tcp is a feature of bash, while system() runs sh, hence the explicit bash. The
        // server's state is tested first, so no probe is made once it has ended.
        return !server.running() || std::system(("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                                                 std::to_string(port) + "' 2>/dev/null")
                                                    .c_str()) == 0;
      },
      kStartLimit));
  // The wait also succeeds when the server has ended, so its end has to be ruled out here.
  ASSERT_TRUE(server.running()) << server.err();
  const std::string out = session({request("h2", "/hello.json", std::to_string(port))}, 1,
                                  {"--local-tls", "--local-cacert", ca->caFile});
  const auto got = answers(out);
  ASSERT_EQ(got.count("h2"), 1u) << out;
  EXPECT_EQ(got.at("h2"), std::make_pair(int64_t{200}, std::string(R"({"served":"over h2"})")));
}

// --- --log-format json and the word when nothing listens ------------------------------------

TEST_F(LocalE2eTest, JsonLogLinesAreReadByOurReaderAndByJq) {
  const int resource = startSampleResource();
  ASSERT_NE(resource, 0);
  // gone1 and gone2 go to the first of these ports and gone3 to the second: three failures that
  // must give two warnings.
  const int closed = dramlet::testing::ClosedPort();
  const int closedToo = dramlet::testing::ClosedPort();
  const std::string r = std::to_string(resource);
  // A body full of control bytes, U+2028 and a byte that is not UTF-8, echoed into the records.
  const std::string odd = R"({"s":"\u0001\u0002\t\n\r\u001f\u2028\u2029<&>\"\\"})";
  std::string err;
  // Five steps but only four answers to wait for: the raw line is no valid activity, gets no
  // answer and shows up only as a log message. Waiting for five would run into the timeout.
  const std::string out = session(
      {
          R"({"raw":"not json"})",
          request("odd", "/orders", r, odd),
          request("gone1", "/x", std::to_string(closed)),
          request("gone2", "/x", std::to_string(closed)),
          request("gone3", "/x", std::to_string(closedToo)),
      },
      4, {"--log-format", "json", "--debug"}, &err);
  const auto got = answers(out);
  ASSERT_EQ(got.size(), 4u) << out << err;
  // The simulator's answer is the failure text, as without the warning.
  const std::string c = std::to_string(closed);
  EXPECT_EQ(got.at("gone1"), std::make_pair(int64_t{500}, "Post \"http://localhost:" + c +
                                                              "/x\": dial tcp localhost:" + c +
                                                              ": connection refused"));

  // Counts each message text over the whole log. Looking up a text that never came gives 0, which
  // the checks below then report.
  std::map<std::string, int> messages;
  std::vector<int64_t> warnedPorts;
  // Every line of standard error has to be JSON, so a single line of plain text among the log
  // fails the test. Each is read by two parsers, so that neither one's leniency hides a malformed
  // line.
  for (const std::string& line : lines(err)) {
    SCOPED_TRACE(line);
    auto ours = dramlet::json::ReadValue(line);
    ASSERT_TRUE(ours.ok()) << ours.error().Text();
    boost::system::error_code ec;
    const bjson::value v = bjson::parse(line, ec);
    ASSERT_FALSE(ec);
    const bjson::object& o = v.as_object();
    // The walk below advances the iterator four times and would run past the end of a smaller
    // object.
    ASSERT_GE(o.size(), 4u);
    // Boost.JSON keeps members in the order they were parsed, so this checks the order of the
    // fields in the log line and not just their presence.
    auto it = o.begin();
    for (const char* key : {"time", "level", "caller", "message"}) {
      EXPECT_EQ(it->key(), key);
      ++it;
    }
    const std::string level(o.at("level").as_string());
    // Holds in both directions: warnings and errors must carry a stack, and other levels must not.
    EXPECT_EQ(o.contains("stack"), level == "warn" || level == "error");
    const std::string message(o.at("message").as_string());
    ++messages[message];
    if (message == "nothing is listening on the local port") {
      EXPECT_EQ(level, "warn");
      // Kept in the order logged and with repeats, so a second warning for the same port would
      // show as an extra element.
      warnedPorts.push_back(o.at("port").as_int64());
    }
  }
  // The four are odd, gone1, gone2 and gone3: an activity whose port is closed is still run and
  // still answered.
  EXPECT_EQ(messages["running activity"], 4);
  EXPECT_EQ(messages["activity response"], 4);
  EXPECT_EQ(messages["failed to unmarshal activity request"], 1);
  EXPECT_EQ(messages["session ended"], 1);
  // Which of the two messages appears, and how often, is left open; one is enough to show that
  // --debug output is JSON too.
  EXPECT_GE(messages["ws write"] + messages["ws read"], 1);
  // Once per port.
  EXPECT_EQ(warnedPorts, (std::vector<int64_t>{closed, closedToo}));

  // Placed last on purpose of order: the checks above have already run, so without jq only the
  // cross-check is skipped.
  if (std::system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  const std::string path = dir_ + "/client.log";
  // The stream is closed at the end of this statement, before jq opens the file. Binary mode keeps
  // the log's bytes as they came.
  std::ofstream(path, std::ios::binary) << err;
  // With -c jq prints each value on one line. Its errors are sent into the same pipe, so they
  // appear in the failure message.
  FILE* jq = popen(("jq -c . < '" + path + "' 2>&1").c_str(), "r");
  ASSERT_NE(jq, nullptr);
  std::string jqOut;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, jq)) > 0;) jqOut.append(buf, n);
  // pclose gives the exit status of the command, nonzero when jq could not parse some part of the
  // log.
  EXPECT_EQ(pclose(jq), 0) << jqOut;
  // Equal counts mean that no record was split over two lines and no two were joined on one.
  EXPECT_EQ(lines(jqOut).size(), lines(err).size()) << jqOut;
}

// --- --header: on the wire in full, masked wherever it is shown ------------------------------

TEST_F(LocalE2eTest, SecretFieldsGoOutInFullAndStayOutOfTheRecording) {
  // This server runs inside the test process. It compares the fields itself and answers only with
  // a verdict: echoing them would carry the secrets into the recording through the response body
  // and defeat the checks below.
  dramlet::testing::TestServer resource([](const dramlet::testing::ReceivedRequest& r) {
    const bool full =
        r.Header("X-Api-Key") == "s3cret-1" && r.Header("Authorization") == "Bearer s3cret-2";
    return dramlet::testing::Reply(200, full ? "both in full" : "not as given");
  });
  const std::string recording = dir_ + "/session.jsonl";
  std::string err;
  const std::string out = session({request("k", "/x", std::to_string(resource.Port()))}, 1,
                                  {"--header", "X-Api-Key: s3cret-1", "--header",
                                   "Authorization: Bearer s3cret-2", "--record", recording},
                                  &err);
  const auto got = answers(out);
  ASSERT_EQ(got.count("k"), 1u) << out << err;
  EXPECT_EQ(got.at("k").second, "both in full");
  // session() has waited for the client to end, so the recording is read after its last write.
  std::ifstream in(recording);
  const std::string recorded((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // Proves that the exchange was recorded at all; a missing or empty file would pass the two
  // checks for absence that follow.
  EXPECT_NE(recorded.find("both in full"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("s3cret-1"), std::string::npos);
  EXPECT_EQ(recorded.find("s3cret-2"), std::string::npos);
  // The common beginning of both secrets is searched for, so a value that is cut short in the log
  // is found as well.
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

}  // namespace
