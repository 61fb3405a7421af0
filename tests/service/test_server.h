// A small HTTP/1.1 server for tests and benchmarks, on 127.0.0.1 and a port of its own (bound
// to 0), running on a thread of its own. Each request is read whole (head and Content-Length
// body), recorded byte for byte, and answered as the handler says: at once or after a delay,
// never, or with bytes of the test's choosing. With a certificate it speaks TLS.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dramlet::testing {

struct ReceivedRequest {
  std::string raw;  // head and body exactly as received
  std::string method;
  std::string target;
  std::string body;
  std::string Header(std::string_view name) const;  // first field of that name, or ""
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                    // sent with a Content-Length field
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool never = false;  // send nothing and hold the connection until the server stops
  // When not empty, sent instead of status, headers and body; with holdOpen the connection
  // then stays open (no more answers) until the server stops.
  std::string raw;
  bool holdOpen = false;
  bool reset = false;  // after `raw`, reset the connection instead of closing it
  // When set, the bytes go out one at a time, this far apart.
  std::chrono::milliseconds dripEvery{0};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer with a status, a body and header fields, sent after `delay`.
Answer Reply(int status, std::string body = "", Headers headers = {},
             std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// No answer: the connection is held until the server stops.
Answer Never();
// `bytes` as they are; the connection is then closed, or held when `holdOpen`.
Answer Raw(std::string bytes, bool holdOpen = false);

// `bytes` one at a time, `every` apart; the connection is then held open.
Answer Drip(std::string bytes, std::chrono::milliseconds every);

// `bytes` as they are, then a reset of the connection.
Answer Reset(std::string bytes);

// A loopback port with nothing listening on it: bound, read back and closed again.
int ClosedPort();

class TestServer {
 public:
  using Handler = std::function<Answer(const ReceivedRequest&)>;

  struct Tls {
    std::string certFile;
    std::string keyFile;
  };

  // Starts listening at once. `record` false keeps no requests (for benchmarks).
  explicit TestServer(Handler handler, std::optional<Tls> tls = std::nullopt, bool record = true);
  // Stops the thread and closes every connection.
  ~TestServer();

  int Port() const;
  std::vector<ReceivedRequest> Requests() const;
  // Waits until `count` requests have been received, `limit` at most; says whether they were.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A gzip member holding `text` (stored, uncompressed blocks: valid gzip without zlib).
std::string Gzip(std::string_view text);

}  // namespace dramlet::testing
