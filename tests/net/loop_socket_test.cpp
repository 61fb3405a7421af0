// The callback-driven socket: how it is opened, what its first send tells about the connect, and
// how its waits end.
#include "net/loop_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "peers.h"

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// The optional tells "not called yet" from "called with success", which an error_code alone could
// not. The socket gets this object by reference, so it has to outlive the wait it is used for.
struct Recorder : LoopSocket::Waiter {
  std::optional<error_code> ec;
  int calls = 0;
  void OnReady(error_code e) override {
    ec = e;
    ++calls;
  }
};

TEST(LoopSocket, OpensNonBlockingAndCloseOnExecWithItsOptions) {
  asio::io_context io(1);
  LoopSocket socket(io);
  // This test does not connect, so nothing has to listen on the port.
  const tcp::endpoint peer(asio::ip::address_v4::loopback(), 9);
  // An error_code is true when it holds an error, so ASSERT_FALSE asks for success here and in the
  // tests below.
  ASSERT_FALSE(socket.Open(peer, {.keepAlive = std::chrono::seconds(30), .noDelay = true}));
  const int fd = socket.NativeHandle();
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int value = 0;
  socklen_t size = sizeof value;
  // The single keepAlive value sets both the idle time before the first probe and the interval
  // between probes, so both read back as 30.
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &size), 0);
  EXPECT_EQ(value, 30);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &size), 0);
  EXPECT_EQ(value, 30);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  // For an on/off option the kernel promises just a nonzero value, so the test does not insist on
  // 1.
  EXPECT_NE(value, 0);
  socket.Close();
  EXPECT_FALSE(socket.IsOpen());
}

TEST(LoopSocket, TheFirstSendTellsWhetherTheConnectSucceeded) {
  asio::io_context io(1);
  // The port was bound and released again, so a connect to it should be refused.
  const tcp::endpoint refused(asio::ip::address_v4::loopback(), testing::FreePort());
  LoopSocket socket(io);
  ASSERT_FALSE(socket.Open(refused, {}));
  const error_code connected = socket.Connect(refused);
  // A connect on a non-blocking socket may be refused at once or be left in progress. In the
  // second case the refusal has to come out of the first Send, without a wait for writability in
  // between.
  if (connected != asio::error::in_progress) {
    EXPECT_EQ(connected, asio::error::connection_refused);
  } else {
    EXPECT_EQ(socket.Send(asio::buffer("x", 1)).ec, asio::error::connection_refused);
  }

  const tcp::endpoint echo(asio::ip::address_v4::loopback(), testing::ServeEcho(io));
  // The same object is opened a second time, now for a peer that does listen.
  ASSERT_FALSE(socket.Open(echo, {}));
  const error_code ec = socket.Connect(echo);
  ASSERT_TRUE(!ec || ec == asio::error::in_progress) << ec.message();
  // The echo server accepts on the loop: until it runs, the bytes wait in the socket.
  const IoResult sent = socket.Send(asio::buffer("ping", 4));
  ASSERT_FALSE(sent.ec) << sent.ec.message();
  EXPECT_EQ(sent.bytes, 4u);
  Recorder readable;
  socket.AwaitReadable(readable);
  // The echo server's own handlers run on this loop too, so several turns can pass before the
  // waiter is called. A return of 0 means that no handler ran within 5 seconds, and the ASSERT
  // below then reports the missing call.
  while (!readable.ec && io.run_one_for(5s) != 0) {
  }
  ASSERT_TRUE(readable.ec.has_value());
  EXPECT_FALSE(*readable.ec);
  char buffer[16];
  const IoResult got = socket.Receive(asio::buffer(buffer));
  ASSERT_FALSE(got.ec) << got.ec.message();
  EXPECT_EQ(std::string(buffer, got.bytes), "ping");
  // The first Receive drained the four bytes and the echo server keeps the connection open, so the
  // result is would_block and not an end of stream.
  EXPECT_EQ(socket.Receive(asio::buffer(buffer)).ec, asio::error::would_block);
}

TEST(LoopSocket, CloseEndsAWaitWithAbort) {
  asio::io_context io(1);
  const tcp::endpoint echo(asio::ip::address_v4::loopback(), testing::ServeEcho(io));
  LoopSocket socket(io);
  ASSERT_FALSE(socket.Open(echo, {}));
  const error_code ec = socket.Connect(echo);
  ASSERT_TRUE(!ec || ec == asio::error::in_progress) << ec.message();
  Recorder readable;
  socket.AwaitReadable(readable);
  socket.Close();
  // The loop runs after Close so that an abort delivered through a queued handler can arrive. The
  // count below shows that it came exactly once.
  while (!readable.ec && io.run_one_for(5s) != 0) {
  }
  ASSERT_TRUE(readable.ec.has_value());
  EXPECT_EQ(*readable.ec, asio::error::operation_aborted);
  EXPECT_EQ(readable.calls, 1);
}

TEST(LoopSocket, AWaitLeftQueuedIsToldWhenTheLoopGoes) {
  // Declared outside the block because it may be called while the socket and the io_context are
  // being destroyed, and it is read after both are gone.
  Recorder readable;
  {
    asio::io_context io(1);
    const tcp::endpoint echo(asio::ip::address_v4::loopback(), testing::ServeEcho(io));
    LoopSocket socket(io);
    ASSERT_FALSE(socket.Open(echo, {}));
    (void)socket.Connect(echo);
    socket.AwaitReadable(readable);
    // Nothing runs the loop after this, so the end of the block is the last chance for the waiter
    // to hear of the abort.
    socket.Close();
  }
  ASSERT_TRUE(readable.ec.has_value());
  EXPECT_EQ(*readable.ec, asio::error::operation_aborted);
}

}  // namespace
}  // namespace dramlet::net
