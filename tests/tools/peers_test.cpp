// The local simulator and the sample resource, each started as a child process and spoken to
// directly (OpenSSL and plain sockets), independently of the client's own code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "record/record.h"

namespace dramlet::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Bounds the wait for a child's port file and also the wait for the simulator to exit after a
// session.
constexpr auto kStartLimit = 15s;

// A TCP connection to 127.0.0.1, optionally under TLS verified against a CA file; every read
// and write gives up after 5 seconds.
class Connection {
 public:
  // Failures are kept in error_ rather than thrown, so a caller checks error() before it reads or
  // writes. An empty caFile means plain TCP: ssl_ then stays null, and the other methods choose
  // between OpenSSL and socket calls by that.
  Connection(int port, const std::string& caFile) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, so the TLS handshake below is bounded as well as the later reads and
    // writes.
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = "connect failed";
      return;
    }
    if (caFile.empty()) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    // SSL_VERIFY_PEER alone checks only the certificate chain; this also requires the certificate
    // to name the address 127.0.0.1.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) error_ = "TLS handshake failed";
  }
  // SSL_set_fd leaves the descriptor in the caller's hands, so SSL_free does not close it and
  // close must follow. No close_notify is sent here; a test that wants an orderly end calls Finish
  // first.
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    close(fd_);
  }

  const std::string& error() const { return error_; }

  // Ends the connection as a client does: TLS close_notify, then the end of the TCP stream.
  void Finish() {
    // A single SSL_shutdown sends close_notify without waiting for the peer's, and SHUT_WR closes
    // only the sending half. The descriptor itself stays open until the destructor.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_WR);
  }

  void Write(const std::string& bytes) {
    int n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                            : static_cast<int>(send(fd_, bytes.data(), bytes.size(), 0));
    // A short or failed write marks the test as failed but does not stop it, so the reads that
    // follow still run.
    EXPECT_EQ(n, static_cast<int>(bytes.size()));
  }

  // Reads until `n` bytes are buffered; false at the end of the stream or on time-out.
  bool Need(size_t n) {
    char buf[4096];
    // Each read takes whatever has arrived, so buffer_ can end up with more than `n` bytes; the
    // surplus waits for the next call. Need(0) succeeds without touching the socket, which lets an
    // empty body or an empty frame complete.
    while (buffer_.size() < n) {
      int got = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf)
                                : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
      // Zero is the end of the stream, a negative value an error such as a reset or the time-out.
      // Bytes received before that stay in buffer_.
      if (got <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  // True when nothing arrives, and the stream does not end, for `ms` milliseconds.
  bool Quiet(int ms) {
    // Bytes already buffered count as something having arrived. On the socket, an end of stream
    // also makes poll report readiness, so it gives false just as data does.
    pollfd p{fd_, POLLIN, 0};
    return buffer_.empty() && poll(&p, 1, ms) == 0;
  }
  // Call Need(n) first: with fewer bytes buffered, substr returns a shorter string without
  // complaint.
  std::string Take(size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // One HTTP/1.1 answer: the head up to the empty line and a body of Content-Length bytes.
  struct Answer {
    // Stays 0 when the stream ends or times out before a whole head has arrived; the /reset/head
    // check relies on that.
    int status = 0;
    std::string head;
    std::string body;
  };
  Answer ReadAnswer() {
    Answer a;
    size_t end;
    // Asking for one byte more than is buffered forces at least one further read, as the bytes
    // held so far do not contain the empty line.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Need(buffer_.size() + 1)) return a;
    }
    // The 4 keeps the closing "\r\n\r\n" in the head, so the last field also ends in CRLF and can
    // be matched as a whole line.
    a.head = Take(end + 4);
    // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
    a.status = std::stoi(a.head.substr(9, 3));
    // The field name is matched in exactly this spelling; 16 is its length with the colon and the
    // space, and stoul stops at the CR. Without the field the length is 0, so after a 101 answer
    // any frames that came along stay in buffer_ for ReadFrame.
    size_t at = a.head.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(a.head.substr(at + 16));
    // A body cut short is left empty, not partial, even if some of its bytes were received.
    if (Need(length)) a.body = Take(length);
    return a;
  }

  // One whole WebSocket frame from the server (which never masks): opcode and payload.
  std::pair<int, std::string> ReadFrame() {
    // Opcodes are four bits wide, so -1 can never equal a real one and a failed read shows up in
    // the comparison.
    if (!Need(2)) return {-1, ""};
    std::string h = Take(2);
    int opcode = h[0] & 0x0f;
    // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise turn negative before it is widened.
    size_t length = static_cast<unsigned char>(h[1]) & 0x7f;
    // A length of 126 means that the real one follows in two bytes, high byte first: 0x01 0x00 is
    // 256. The eight-byte form is not handled, so expected frames must stay below 65536 bytes.
    if (length == 126) {
      if (!Need(2)) return {-1, ""};
      std::string l = Take(2);
      length = (static_cast<unsigned char>(l[0]) << 8) | static_cast<unsigned char>(l[1]);
    }
    if (!Need(length)) return {-1, ""};
    return {opcode, Take(length)};
  }

  // One masked frame, as a client sends it (RFC 6455 5.3); short payloads only.
  void WriteFrame(int opcode, const std::string& payload) {
    // The mask is fixed, so the same payload gives the same bytes in each run. XOR undoes itself:
    // 'p' (0x70) goes out as 0x62, and 0x62 ^ 0x12 is 0x70 again.
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame;
    // Here 0x80 marks the final fragment; in the next byte it marks the payload as masked. A pong
    // carrying "p" therefore starts with 0x8a 0x81.
    frame += static_cast<char>(0x80 | opcode);
    // The payload may be 125 bytes at most, because 126 and 127 in these bits announce a longer
    // length field.
    frame += static_cast<char>(0x80 | payload.size());
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i)
      frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    Write(frame);
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string error_;
  // Bytes received, after decryption under TLS, but not yet taken. Heads, bodies and frames are
  // all cut from here, so whatever arrives together with an earlier message is not lost.
  std::string buffer_;
};

// Reads a child's stdout as one JSON value per line. A last line without a newline is left out; a
// line that does not parse fails the test but does not stop the loop, and a value that is not an
// object is dropped.
std::vector<json::object> records(const std::string& out) {
  std::vector<json::object> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) break;
    boost::system::error_code ec;
    json::value v = json::parse(out.substr(start, end - start), ec);
    EXPECT_FALSE(ec) << out.substr(start, end - start);
    if (!ec && v.is_object()) lines.push_back(v.as_object());
    start = end + 1;
  }
  return lines;
}

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/dramlet-peers-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The children go first, as the files they were given live in the directory removed next.
    children_.clear();
    std::filesystem::remove_all(dir_);
  }

  // The reference stays valid while further children are added, because the vector holds pointers;
  // it ends when children_ is cleared.
  ChildProcess& start(std::vector<std::string> argv) {
    children_.push_back(
        std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, ""));
    EXPECT_EQ(children_.back()->startError(), "");
    return *children_.back();
  }

  // Starts the simulator and returns its port, read from the ready file (0 on failure).
  int startSimulator(const std::vector<std::string>& scenario,
                     const std::vector<std::string>& flags = {}) {
    std::string file = dir_ + "/scenario.jsonl";
    // The stream is a temporary, destroyed at the end of this statement, so the scenario is
    // flushed and closed before the simulator starts.
    std::ofstream(file) << [&] {
      std::string text;
      for (const std::string& step : scenario) text += step + "\n";
      return text;
    }();
    std::string ready = dir_ + "/simulator.port";
    // One test starts several simulators in the same directory; a port file left by the previous
    // one would be read as the new one's.
    std::filesystem::remove(ready);
    // The tests expect 4321 in the requests they receive; they compare it and never connect to it.
    std::vector<std::string> argv = {
        DRAMLET_SIMULATOR_BIN, "--ca-dir", dir_ + "/ca",      "--scenario", file,
        "--ready-file",        ready,      "--resource-port", "4321"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    simulator_ = &start(argv);
    return readPort(ready);
  }

  // The file is opened afresh on each attempt. While it is missing or empty the extraction fails
  // and `port` stays 0, which is also what the caller gets once the limit has passed.
  int readPort(const std::string& file) {
    int port = 0;
    PumpUntil(
        children_,
        [&] {
          std::ifstream in(file);
          return static_cast<bool>(in >> port);
        },
        kStartLimit);
    EXPECT_NE(port, 0) << "no port in " << file;
    return port;
  }

  // Use it only after startSimulator has returned a port, since it lies in the directory handed to
  // the simulator as --ca-dir.
  std::string caFile() const { return dir_ + "/ca/ca.pem"; }

  std::string dir_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
  // Points into children_ without owning, so it dangles from a clear() until the next
  // startSimulator.
  ChildProcess* simulator_ = nullptr;
};

// Ends after its last field, not with the empty line; the caller adds what completes the head.
const char* kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

TEST_F(PeersTest, SimulatorAnswersLookupsAndRefusesWhatItShould) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string request;  // after the request line's method
    int status;
    std::string body;  // "$PORT" stands for the simulator's port
  };
  // The same path can be accepted or refused by the kind of request: /v1/simulator/t is looked up
  // with a plain GET, but an upgrade there gets 404. The first case also shows the token being
  // percent-decoded, from "tok%20x" to "tok x".
  const Case cases[] = {
      {"lookup",
       {},
       "GET /v1/simulator/tok%20x HTTP/1.1\r\n",
       200,
       R"({"simulatorURL":"wss://127.0.0.1:$PORT/","token":"tok x"})"},
      {"unknown path", {}, "GET /v2/elsewhere HTTP/1.1\r\n", 404, "no such endpoint\n"},
      {"upgrade on an unknown path",
       {},
       std::string("GET /v1/simulator/t HTTP/1.1\r\n") + kUpgrade,
       404,
       "no such endpoint\n"},
      {"refused lookup",
       {"--refuse-controller", "503"},
       "GET /v1/simulator/t HTTP/1.1\r\n",
       503,
       "  unknown simulation session\n"},
      {"refused handshake",
       {"--bad-handshake", "403"},
       std::string("GET /v1/simulator/t/clientconnections HTTP/1.1\r\n") + kUpgrade,
       403,
       "simulation session refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags are fixed when the process starts, so each case needs a simulator of its own.
    children_.clear();
    int port = startSimulator({}, c.flags);
    ASSERT_NE(port, 0);
    Connection conn(port, caFile());
    ASSERT_EQ(conn.error(), "");
    conn.Write(c.request + "Host: 127.0.0.1\r\n\r\n");
    Connection::Answer answer = conn.ReadAnswer();
    EXPECT_EQ(answer.status, c.status) << answer.head;
    std::string body = c.body;
    // The port is known only once the simulator runs, so the expected body is completed here.
    if (size_t at = body.find("$PORT"); at != std::string::npos) {
      body.replace(at, 5, std::to_string(port));
    }
    EXPECT_EQ(answer.body, body);
  }
}

// A whole session spoken by hand: the scenario's request, a ping, the client's answer and the
// close handshake, all recorded on the simulator's stdout.
TEST_F(PeersTest, SimulatorPlaysItsScenarioAndRecordsTheSession) {
  // "$RESOURCE" arrives as the number 4321, without quotes. The wait_answers step puts the
  // client's answer before the close, so the order of the records below is settled.
  int port = startSimulator({
      R"({"request":{"id":"a1","verb":"POST","port":"$RESOURCE","path":"/x","body":{"k":"<"}}})",
      R"({"ping":"p"})",
      R"({"wait_answers":1,"timeout_ms":10000})",
      R"({"close":1000,"reason":"bye"})",
  });
  ASSERT_NE(port, 0);
  Connection conn(port, caFile());
  ASSERT_EQ(conn.error(), "");
  conn.Write(std::string("GET /v1/simulator/tok/clientconnections HTTP/1.1\r\nHost: x\r\n") +
             kUpgrade + "\r\n");
  Connection::Answer upgrade = conn.ReadAnswer();
  ASSERT_EQ(upgrade.status, 101) << upgrade.head;
  // RFC 6455 1.3's own example key and accept value.
  EXPECT_NE(upgrade.head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);

  EXPECT_EQ(conn.ReadFrame(),
            std::make_pair(1, std::string(R"({"id":"a1","verb":"POST","port":4321,"path":"/x",)"
                                          R"("body":{"k":"<"}})")));
  EXPECT_EQ(conn.ReadFrame(), std::make_pair(9, std::string("p")));
  conn.WriteFrame(10, "p");
  conn.WriteFrame(1, R"({"id":"a1","statusCode":200,"body":"\u003c"})");
  // A close payload is the code in two bytes, high byte first (1000 is 0x03e8), then the reason.
  // The literal is split because the "b" of "bye" would otherwise be read as part of the hex
  // escape.
  EXPECT_EQ(conn.ReadFrame(), std::make_pair(8, std::string("\x03\xe8"
                                                            "bye")));
  // Only the code is returned, which is why the recorded close below has an empty reason.
  conn.WriteFrame(8, "\x03\xe8");
  conn.Finish();

  // The output is compared only after the process has ended, when no more records can follow.
  ASSERT_TRUE(PumpUntil(
      children_, [&] { return !simulator_->running(); }, kStartLimit));
  EXPECT_EQ(simulator_->exitStatus(), 0);
  std::vector<std::string> lines;
  for (const json::object& o : records(simulator_->out())) {
    if (!o.contains("listening")) lines.push_back(json::serialize(o));
  }
  const std::vector<std::string> want = {
      R"({"connected":{"target":"/v1/simulator/tok/clientconnections"}})",
      R"({"pong":"p"})",
      R"({"answer":{"id":"a1","statusCode":200,"body":"<"}})",
      R"({"close":{"code":1000,"reason":""}})",
      R"({"end":"closed"})",
  };
  EXPECT_EQ(lines, want) << simulator_->out() << simulator_->err();
  // The answer is recorded byte for byte as the client wrote it.
  EXPECT_NE(simulator_->out().find(R"("body":"\u003c")"), std::string::npos);
}

// A recording given as the scenario: its requests exactly as recorded but sent to the
// resource's port (--resource-port), in the order they came (not the file's, which is the
// answers'), then the close once every answer is in.
TEST_F(PeersTest, SimulatorPlaysARecording) {
  // The odd spacing and 1.50 would not survive parsing and writing out again, so they show that
  // the message is passed on as text.
  const std::string first = R"({ "id":"a", "port":9, "body":{"n":1.50} })";
  const std::string second = R"({"id":"b","verb":"POST"})";
  std::string text;
  record::AppendHeaderLine(text, {1, "1.0.0", "cloud.example:443", "2026-12-18T04:15:18.000Z"});
  // Appended in the order of the answers, "b" before "a", although "a" was received 50 ms earlier;
  // the replay must put "a" first.
  record::AppendEntryLine(
      text, {"2026-12-18T04:15:18.050Z", 3, second, R"({"id":"b","statusCode":200,"body":""})"});
  record::AppendEntryLine(
      text, {"2026-12-18T04:15:18.000Z", 90, first, R"({"id":"a","statusCode":200,"body":""})"});
  std::vector<std::string> lines;
  // Split back into lines because startSimulator adds a newline to each step. This relies on every
  // appended line ending in one.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const int port = startSimulator(lines);
  ASSERT_NE(port, 0);
  Connection conn(port, caFile());
  ASSERT_EQ(conn.error(), "");
  conn.Write(std::string("GET /v1/simulator/tok/clientconnections HTTP/1.1\r\nHost: x\r\n") +
             kUpgrade + "\r\n");
  ASSERT_EQ(conn.ReadAnswer().status, 101);

  EXPECT_EQ(conn.ReadFrame(), std::make_pair(1, std::string(R"({ "id":"a", "port":4321, )"
                                                            R"("body":{"n":1.50} })")));
  EXPECT_EQ(conn.ReadFrame(), std::make_pair(1, second));
  // The answers come in the opposite order and differ from the recorded ones (404 in place of 200
  // for "a"). The run must still end with status 0 and report them as they were sent.
  conn.WriteFrame(1, R"({"id":"b","statusCode":200,"body":"now"})");
  conn.WriteFrame(1, R"({"id":"a","statusCode":404,"body":""})");
  EXPECT_EQ(conn.ReadFrame(), std::make_pair(8, std::string("\x03\xe8"
                                                            "recording played")));
  conn.WriteFrame(8, "\x03\xe8");
  conn.Finish();

  ASSERT_TRUE(PumpUntil(
      children_, [&] { return !simulator_->running(); }, kStartLimit));
  EXPECT_EQ(simulator_->exitStatus(), 0) << simulator_->err();
  std::vector<std::string> answers;
  for (const json::object& o : records(simulator_->out())) {
    // Error records are collected too, so an unexpected one breaks the comparison.
    if (o.contains("answer") || o.contains("error")) answers.push_back(json::serialize(o));
  }
  const std::vector<std::string> want = {
      R"({"answer":{"id":"b","statusCode":200,"body":"now"}})",
      R"({"answer":{"id":"a","statusCode":404,"body":""}})",
  };
  EXPECT_EQ(answers, want) << simulator_->out();
}

TEST_F(PeersTest, SampleResourceEchoesAndIsSteeredByItsPath) {
  std::string ready = dir_ + "/resource.port";
  start({DRAMLET_SAMPLE_RESOURCE_BIN, "--ready-file", ready});
  int port = readPort(ready);
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string echo;
  };
  // The Content-Type says JSON in each case, so it is the body that decides: "plain words" comes
  // back as a string. The delay of 50 is not measured, only shown not to disturb the status, and
  // 42 leaves the status at 200.
  const Case cases[] = {
      {"JSON body", "/orders", R"({"b":[1,2],"a":null})", 200,
       R"({"method":"POST","path":"/orders","body":{"b":[1,2],"a":null}})"},
      {"text body", "/t", "plain words", 200,
       R"({"method":"POST","path":"/t","body":"plain words"})"},
      {"status and delay", "/a/slow/50/status/404", "null", 404,
       R"({"method":"POST","path":"/a/slow/50/status/404","body":null})"},
      {"status out of range", "/status/42", "{}", 200,
       R"({"method":"POST","path":"/status/42","body":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port, "");
    ASSERT_EQ(conn.error(), "");
    conn.Write("POST " + c.path +
               " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(c.body.size()) +
               "\r\nContent-Type: application/json\r\n\r\n" + c.body);
    Connection::Answer answer = conn.ReadAnswer();
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_EQ(answer.body, c.echo);
  }
}

// The answers the fault soak draws from: each path's answer as the wire carries it.
TEST_F(PeersTest, SampleResourcePlaysTheFaultsItsPathNames) {
  std::string ready = dir_ + "/resource.port";
  start({DRAMLET_SAMPLE_RESOURCE_BIN, "--ready-file", ready});
  int port = readPort(ready);
  ASSERT_NE(port, 0);
  // `extra` must end in CRLF, as Content-Length follows it directly. In post(...)->ReadAnswer()
  // the connection lasts until the end of the statement, and the answer is returned by value, so
  // it outlives it.
  auto post = [port](const std::string& path, const std::string& extra = "") {
    auto conn = std::make_unique<Connection>(port, "");
    EXPECT_EQ(conn->error(), "");
    conn->Write("POST " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
                "Content-Length: 2\r\n\r\n{}");
    return conn;
  };
  // Matches a whole header line, so a longer value that merely starts the same way does not pass.
  auto has = [](const std::string& head, const std::string& field) {
    return head.find("\r\n" + field + "\r\n") != std::string::npos;
  };

  Connection::Answer big = post("/big/5000")->ReadAnswer();
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 5000u);
  EXPECT_TRUE(big.body.starts_with(R"({"method":"POST","path":"/big/5000","body":{},"pad":"xx)"))
      << big.body.substr(0, 80);

  // Both members inflate to the echo; only the sound one's CRC-32 matches it.
  auto gunzip = [](const std::string& in) {
    z_stream z{};
    // Adding 16 makes zlib expect a gzip wrapper and check its CRC-32.
    inflateInit2(&z, 16 + MAX_WBITS);
    std::string out(4096, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int end = inflate(&z, Z_FINISH);
    // The checksum is compared after all data has been written out, so total_out covers the full
    // text even for the corrupt member.
    out.resize(z.total_out);
    inflateEnd(&z);
    return std::make_pair(
        end == Z_STREAM_END ? std::string("ok") : std::string(z.msg ? z.msg : "?"), out);
  };
  for (const std::string kind : {"ok", "corrupt"}) {
    Connection::Answer a = post("/gzip/" + kind)->ReadAnswer();
    EXPECT_TRUE(has(a.head, "Content-Encoding: gzip")) << a.head;
    const auto [verdict, text] = gunzip(a.body);
    EXPECT_EQ(verdict, kind == "ok" ? "ok" : "incorrect data check");
    EXPECT_EQ(text, R"({"method":"POST","path":"/gzip/)" + kind + R"(","body":{}})");
  }

  // Each hop counts down; only a request without a cookie is given one.
  Connection::Answer first = post("/x/redirect-code/303/redirect/2")->ReadAnswer();
  EXPECT_EQ(first.status, 303);
  EXPECT_TRUE(has(first.head, "Location: /x/redirect-code/303/redirect/1")) << first.head;
  EXPECT_NE(first.head.find("\r\nSet-Cookie: first-hop="), std::string::npos) << first.head;
  // Without a redirect-code segment the status is 307, whereas the first hop kept its segment in
  // the Location it gave.
  Connection::Answer second = post("/x/redirect/1", "Cookie: first-hop=a\r\n")->ReadAnswer();
  EXPECT_EQ(second.status, 307);
  EXPECT_TRUE(has(second.head, "Location: /x/redirect/0")) << second.head;
  EXPECT_EQ(second.head.find("Set-Cookie"), std::string::npos) << second.head;
  Connection::Answer last = post("/x/redirect/0", "Cookie: first-hop=a\r\n")->ReadAnswer();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body,
            R"({"method":"POST","path":"/x/redirect/0","body":{},"cookie":"first-hop=a"})");

  // A reset before the head ends the stream without an answer; one in the body leaves the
  // head and less body than it announces.
  EXPECT_EQ(post("/reset/head")->ReadAnswer().status, 0);
  // Path segments combine: /big sets the announced length and /reset/body cuts the transfer, so
  // ReadAnswer cannot gather 4000 bytes and leaves the body empty.
  Connection::Answer cut = post("/big/4000/reset/body")->ReadAnswer();
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(has(cut.head, "Content-Length: 4000")) << cut.head;
  EXPECT_EQ(cut.body, "");

  EXPECT_TRUE(post("/hang")->Quiet(300));
}

}  // namespace
}  // namespace dramlet::testing
