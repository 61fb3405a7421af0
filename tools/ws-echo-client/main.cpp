// ws-echo-client URL: connects to a ws:// or wss:// URL and sends every message it receives
// back with the same kind (text or binary) until the peer closes. Exit status 0 after a
// normal close (1000), 1 after any other end, 2 for a wrong command line.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "ws/ws.h"

namespace {

namespace asio = boost::asio;
using namespace dramlet::ws;

asio::awaitable<int> run(std::string url) {
  HandshakeAnswer refusal;
  DialOptions options;
  options.refusal = &refusal;
  auto dialed = co_await Dial(url, options);
  if (!dialed) {
    std::fprintf(stderr, "dial: %s\n", dialed.error().Text().c_str());
    if (refusal.statusCode != 0) {
      std::fprintf(stderr, "answer: %d %s\n", refusal.statusCode, refusal.body.c_str());
    }
    co_return 1;
  }
  auto conn = std::move(*dialed);
  int status = 1;
  while (true) {
    dramlet::Result<Message> r = co_await conn->ReadMessage();
    if (r.ok()) {
      std::fprintf(stderr, "echo %s %zu bytes\n", r->type == Opcode::kText ? "text" : "binary",
                   r->data.size());
      const dramlet::Status written = co_await conn->WriteMessage(r->type, r->data);
      if (!written.ok()) {
        std::fprintf(stderr, "write: %s\n", written.error().Text().c_str());
        break;
      }
      continue;
    }
    if (const std::optional<CloseError> c = conn->PeerClose()) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      if (c->code == 1000) status = 0;
    } else {
      std::fprintf(stderr, "read: %s\n", r.error().Text().c_str());
    }
    break;
  }
  co_await conn->Close();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ws-echo-client ws[s]://host[:port]/path[?query]\n");
    return 2;
  }
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, run(argv[1]), [&](std::exception_ptr e, int s) {
    status = s;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "failed: %s\n", x.what());
      }
      status = 1;
    }
  });
  io.run();
  return status;
}
