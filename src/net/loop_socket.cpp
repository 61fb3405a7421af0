#include "net/loop_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <utility>

namespace dramlet::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

error_code lastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

LoopSocket::Wait::Wait() : reactor_op(error_code(), &Wait::perform, &Wait::complete) {}

// `owner` is null when the loop is destroyed with the wait still queued: the waiter hears of it
// as an aborted wait, so that it can let go of what it holds.
void LoopSocket::Wait::complete(void* owner, asio::detail::operation* base, const error_code&,
                                std::size_t) {
  auto* wait = static_cast<Wait*>(base);
  Waiter* waiter = std::exchange(wait->waiter, nullptr);
  const error_code ec = owner != nullptr ? wait->ec_ : error_code(asio::error::operation_aborted);
  waiter->OnReady(ec);
}

LoopSocket::LoopSocket(asio::io_context& loop)
    : reactor_(asio::use_service<asio::detail::reactor>(loop)) {
  reactor_.init_task();
}

LoopSocket::~LoopSocket() { Close(); }

error_code LoopSocket::Open(const asio::ip::tcp::endpoint& peer, const SocketOptions& options) {
  Close();
  const int fd = ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          peer.protocol().protocol());
  if (fd < 0) return lastError();
  fd_ = fd;
  return ApplySocketOptions(fd_, options);
}

error_code LoopSocket::Connect(const asio::ip::tcp::endpoint& peer) {
  if (::connect(fd_, peer.data(), static_cast<socklen_t>(peer.size())) == 0) return error_code();
  if (errno == EINPROGRESS) return asio::error::in_progress;
  return lastError();
}

IoResult LoopSocket::Send(asio::const_buffer bytes) {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n >= 0) return {error_code(), static_cast<std::size_t>(n)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
  return {lastError(), 0};
}

IoResult LoopSocket::Receive(asio::mutable_buffer into) {
  const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
  if (n > 0) return {error_code(), static_cast<std::size_t>(n)};
  if (n == 0) return {asio::error::eof, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
  return {lastError(), 0};
}

void LoopSocket::AwaitReadable(Waiter& waiter) {
  await(asio::detail::reactor::read_op, reading_, waiter);
}

void LoopSocket::AwaitWritable(Waiter& waiter) {
  await(asio::detail::reactor::write_op, writing_, waiter);
}

// Registered at the first wait rather than at Open: an exchange whose request goes out at once
// never waits to write, and the registration then needs no write interest.
void LoopSocket::await(int direction, Wait& wait, Waiter& waiter) {
  wait.waiter = &waiter;
  wait.ec_ = error_code();
  if (registration_ == nullptr) {
    if (const int e = reactor_.register_descriptor(fd_, registration_); e != 0) {
      wait.ec_ = error_code(e, boost::system::system_category());
      reactor_.post_immediate_completion(&wait, false);
      return;
    }
  }
  wait.starting = true;
  reactor_.start_op(direction, fd_, registration_, &wait, false, true);
  wait.starting = false;
}

void LoopSocket::Close() {
  if (fd_ < 0) return;
  if (registration_ != nullptr) reactor_.deregister_descriptor(fd_, registration_, true);
  ::close(fd_);
  fd_ = -1;
  if (registration_ != nullptr) {
    reactor_.cleanup_descriptor_data(registration_);
    registration_ = nullptr;
  }
}

}  // namespace dramlet::net
