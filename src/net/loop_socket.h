// A TCP socket driven by completion callbacks on an Asio loop, for exchanges written as state
// machines rather than coroutines. It costs only the system calls the exchange needs: the
// socket is opened non-blocking and close-on-exec in socket(2) itself, registered on the loop's
// reactor once (at its first wait, edge-triggered, for reading; the first wait to write, which an
// exchange whose request goes out in its first send never has, adds write interest once), and
// closed without a prior shutdown.
// Everything here is used from the loop's one thread.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "net/connect.h"
#include "net/transport.h"

namespace dramlet::net {

class LoopSocket {
 public:
  // Told on the loop's thread when a wait ends: readiness (no error; the next read or write
  // finds out what is there) or operation_aborted when the socket was closed while it waited.
  // The waiter must outlive every wait it started, aborted ones included.
  class Waiter {
   public:
    virtual void OnReady(boost::system::error_code ec) = 0;

   protected:
    ~Waiter() = default;
  };

  explicit LoopSocket(boost::asio::io_context& loop);
  ~LoopSocket();
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;

  // A socket for `peer`'s address family with `options` set; closes the one open before.
  boost::system::error_code Open(const boost::asio::ip::tcp::endpoint& peer,
                                 const SocketOptions& options);
  // connect(2): no error once connected, in_progress while the handshake is under way (a send
  // then fails with would_block until it is over, or with the connection's failure).
  boost::system::error_code Connect(const boost::asio::ip::tcp::endpoint& peer);
  // One send(2) or recv(2), never blocking: would_block when it would; the end of the stream is
  // eof.
  IoResult Send(boost::asio::const_buffer bytes);
  IoResult Receive(boost::asio::mutable_buffer into);

  // Calls `waiter` once the socket is readable (or has failed), or writable. One wait of each
  // kind at a time. Waits for readiness that comes after the call: read what there is first.
  void AwaitReadable(Waiter& waiter);
  void AwaitWritable(Waiter& waiter);

  // Closes the socket; waits in progress end with operation_aborted.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int NativeHandle() const { return fd_; }

 private:
  // One wait as the reactor queues it; kept here, so that a wait allocates nothing. The reactor
  // asks a new operation first whether it can finish at once, and re-arms the descriptor's
  // registration (one more epoll_ctl) when it is not asked: a wait answers "not yet" to that
  // first question, and "done" once the descriptor is ready.
  struct Wait : boost::asio::detail::reactor_op {
    Wait();
    static status perform(reactor_op* op) {
      return static_cast<Wait*>(op)->starting ? not_done : done;
    }
    static void complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t);
    Waiter* waiter = nullptr;  // set while the wait is queued or its completion pending
    bool starting = false;
  };

  void await(int direction, Wait& wait, Waiter& waiter);

  boost::asio::detail::reactor& reactor_;
  int fd_ = -1;
  boost::asio::detail::reactor::per_descriptor_data registration_{};  // once registered
  Wait reading_, writing_;
};

}  // namespace dramlet::net
