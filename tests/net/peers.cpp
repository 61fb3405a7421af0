/*
 * Plays the far side of network tests, with coroutines on the caller's io_context for scripted and
 * echoing servers and with real child processes. Serve and ServeEcho listen before they return, so
 * a client can connect at once, but nothing is accepted or answered until the caller runs the
 * io_context. The coroutines own their acceptor and socket, and the script helpers borrow the
 * socket by reference. A Child writes its output to a temporary log and counts as started once its
 * port accepts.
 */
#include "peers.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/wait_exit.h"
#include "common/wait_port.h"

// POSIX leaves this declaration to the program. It passes the test's own environment on to the
// child.
extern char** environ;

namespace dramlet::net::testing {
namespace {

// Returns the error as a value beside the result, for places where an error is an ordinary ending.
// Plain use_awaitable throws instead.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Both parameters are held by value in the coroutine frame. A script written as a lambda coroutine
// keeps its captures in the function object, so `serve` must live until the script has ended.
asio::awaitable<void> acceptOne(tcp::acceptor acceptor, Script serve) {
  auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
  if (ec) co_return;
  try {
    co_await serve(std::move(socket));
  } catch (const std::exception&) {
    // The client went away mid-script; the test judges by what the client saw.
  }
}

// Owns the socket for as long as Echo, which takes a reference, is using it. Spawning Echo
// directly from the accept loop would leave it with a dead socket.
asio::awaitable<void> echoOne(tcp::socket socket) {
  try {
    co_await Echo(socket);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> acceptEcho(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echoOne(std::move(socket)), asio::detached);
  }
}

tcp::acceptor listen(asio::io_context& io, const char* address) {
  // Port 0 lets the system choose a free one. This constructor opens, binds and listens, and
  // throws if one of these fails.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0));
  return acceptor;
}

}  // namespace

std::uint16_t Serve(asio::io_context& io, Script serve, const char* address) {
  tcp::acceptor acceptor = listen(io, address);
  // The port has to be read before the acceptor is moved into the coroutine.
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(io, acceptOne(std::move(acceptor), std::move(serve)), asio::detached);
  return port;
}

std::uint16_t ServeEcho(asio::io_context& io, const char* address) {
  tcp::acceptor acceptor = listen(io, address);
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(io, acceptEcho(std::move(acceptor)), asio::detached);
  return port;
}

asio::awaitable<std::string> ReadExactly(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  // Completes only with all n bytes, and throws if the stream ends sooner.
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

asio::awaitable<std::string> ReadHead(tcp::socket& s) {
  // One byte at a time, so nothing past the head is taken from the socket.
  std::string out;
  while (!out.ends_with("\r\n\r\n")) {
    char c;
    co_await asio::async_read(s, asio::buffer(&c, 1), asio::use_awaitable);
    out.push_back(c);
  }
  co_return out;
}

asio::awaitable<void> Write(tcp::socket& s, std::string bytes) {
  // The write refers to `bytes` while it is suspended, which is why the parameter is a copy held
  // in the frame.
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<void> WritePieces(tcp::socket& s, std::vector<std::string> pieces) {
  asio::steady_timer pause(s.get_executor());
  for (const std::string& piece : pieces) {
    co_await asio::async_write(s, asio::buffer(piece), asio::use_awaitable);
    // TCP keeps no borders between writes, so without a pause the pieces could reach the reader
    // joined together. The pause makes separate reads likely but not certain.
    pause.expires_after(2ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> Echo(tcp::socket& s) {
  char buf[1024];
  for (;;) {
    // A client closing its side ends the echo quietly here, while a failed write below throws to
    // the caller.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf, n), asio::use_awaitable);
  }
}

asio::awaitable<void> Hold(tcp::socket& s) {
  char buf[256];
  for (;;) {
    // What arrives is thrown away; reading is how the peer's close is noticed.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) co_return;
  }
}

asio::awaitable<std::string> RoundTrip(tcp::socket& s, std::string out) {
  co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
  std::string in(out.size(), '\0');
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(in), kUseTuple);
  // If the peer closes early the result is shorter than what was sent, for example "pi" for
  // "ping", so a comparison by the caller fails instead of an exception ending the coroutine.
  in.resize(n);
  co_return in;
}

std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool HaveIpv6Loopback() {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v6(), ec);
  // Opening an IPv6 socket can succeed on a machine without the ::1 address, so the bind decides.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

std::optional<std::string> LoopbackHostName() {
  char name[256] = {};
  // The last byte of the zeroed buffer is held back, so the name is terminated even when it is
  // cut.
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  // Limits the results to IPv4, which the cast to sockaddr_in below relies on.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool loopbackOnly = found != nullptr;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    loopbackOnly &= ntohl(in->sin_addr.s_addr) == 0x7f000001;
  }
  freeaddrinfo(found);
  if (!loopbackOnly || std::string_view(name) == "localhost") return std::nullopt;
  return std::string(name);
}

bool Installed(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dramlet-proxy-XXXXXX").string();
  // mkdtemp writes the chosen name into `pattern`. On failure path_ stays empty, and the
  // destructor then removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool Child::Start(const std::vector<std::string>& argv, std::uint16_t port) {
  char logTemplate[] = "/tmp/dramlet-proxy-log-XXXXXX";
  const int logFd = mkstemp(logTemplate);
  if (logFd < 0) return false;
  // Stored before the spawn, so the destructor deletes the log even if the start fails.
  log_ = logTemplate;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call. The cast is needed because
  // posix_spawnp takes pointers to non-const char.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(logFd);
  if (rc != 0) {
    // After a failed spawn the value of pid_ is unspecified, and the destructor would signal a
    // positive one.
    pid_ = -1;
    return false;
  }

  bool exited = false;
  // waitpid with WNOHANG gives 0 while the child runs and its pid once it has ended. That call
  // also reaps it, so `exited` has to remember the result.
  if (dramlet::testing::WaitUntilAccepting(
          port, 5s, [&] { return exited = waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
    return true;
  }
  // A reaped pid may be given to another process, so it is forgotten. After a mere timeout it is
  // kept, and the destructor stops the child.
  if (exited) pid_ = -1;
  return false;
}

Child::~Child() {
  if (pid_ > 0) dramlet::testing::StopChild(pid_, 2s);
  if (!log_.empty()) unlink(log_.c_str());
}

std::string Child::Log() const {
  // The file is read afresh at each call, so this also works while the child runs or after a
  // failed Start.
  std::ifstream in(log_);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace dramlet::net::testing
