#include "cmd/token.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string_view>

#include "base/text.h"

namespace dramlet::cmd {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

// Decodes UTF-8 one byte at a time from a ByteSource. Bytes read past an invalid sequence are
// kept and decoded next, so no byte is lost and none is read beyond what a character needs.
class RuneReader {
 public:
  explicit RuneReader(ByteSource& in) : in_(in) {}

  Result<char32_t> next() {
    while (pending_.size() < 4) {
      if (!pending_.empty() && fullRune()) break;
      auto b = in_.Read();
      if (!b.ok()) return std::move(b).error();
      if (!b->has_value()) break;
      pending_.push_back(**b);
      if (pending_.size() == 1 && static_cast<unsigned char>(pending_[0]) < 0x80) break;
    }
    if (pending_.empty()) return kEof;
    const text::Rune r = text::DecodeRune(pending_);
    pending_.erase(0, r.size);
    return r.value;
  }

 private:
  // Whether pending_ starts with a complete sequence or one that can no longer become valid.
  bool fullRune() const {
    const text::Rune r = text::DecodeRune(pending_);
    if (r.valid) return true;
    // Invalid now; it stays invalid unless it is a valid prefix cut short.
    const auto b0 = static_cast<unsigned char>(pending_[0]);
    const std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
    if (need == 1 || pending_.size() >= need) return true;
    for (std::size_t i = 1; i < pending_.size(); ++i) {
      if ((static_cast<unsigned char>(pending_[i]) & 0xC0) != 0x80) return true;
    }
    // A prefix that starts a surrogate, an overlong form or a value past U+10FFFF is invalid
    // already at its second byte.
    if (pending_.size() >= 2) {
      const auto b1 = static_cast<unsigned char>(pending_[1]);
      if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0) || (b0 == 0xF0 && b1 < 0x90) ||
          (b0 == 0xF4 && b1 >= 0x90)) {
        return true;
      }
    }
    return false;
  }

  ByteSource& in_;
  std::string pending_;
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::optional<char>> Read() override {
    char c;
    for (;;) {
      const ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) return std::optional<char>(c);
      if (n == 0) return std::optional<char>();
      if (errno != EINTR) return Error(std::string("read /dev/stdin: ") + std::strerror(errno));
    }
  }

 private:
  int fd_;
};

// The terminal's settings as found and with echo off, for the signal handler below.
struct termios savedTermios;
struct termios quietTermios;
volatile std::sig_atomic_t termiosSaved = 0;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction previousActions[std::size(kRestoreSignals)];
struct sigaction echoOffAction;

// A signal that stops or ends the process while echo is off: the terminal is put back first,
// and the signal then meets the disposition it had before (the log's flush on a fatal signal,
// say). A stop (Ctrl-Z) takes echo off again when the process continues (`fg`).
extern "C" void restoreTerminalAndResignal(int sig) {
  const int savedErrno = errno;
  if (termiosSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
  std::size_t i = 0;
  while (kRestoreSignals[i] != sig) ++i;
  ::sigaction(sig, &previousActions[i], nullptr);
  if (sig == SIGTSTP) {
    // Unblocked, the signal stops the process here, inside the handler, until it continues.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(SIGTSTP);
    ::sigaction(SIGTSTP, &echoOffAction, nullptr);
    if (termiosSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &quietTermios);
  } else {
    // Blocked while this handler runs: the old disposition takes it once the handler returns.
    ::raise(sig);
  }
  errno = savedErrno;
}

// Echo off for the lifetime of the object when standard input is a terminal. Signals that are
// ignored stay ignored.
class EchoOff {
 public:
  EchoOff() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedTermios) != 0) return;
    quietTermios = savedTermios;
    quietTermios.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quietTermios.c_lflag |= ECHONL;  // the Enter key still moves to the next line
    echoOffAction = {};
    echoOffAction.sa_handler = restoreTerminalAndResignal;
    sigemptyset(&echoOffAction.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      ::sigaction(kRestoreSignals[i], nullptr, &previousActions[i]);
      if (previousActions[i].sa_handler == SIG_IGN) continue;
      ::sigaction(kRestoreSignals[i], &echoOffAction, nullptr);
    }
    termiosSaved = 1;
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quietTermios) == 0;
  }
  ~EchoOff() {
    if (!termiosSaved) return;
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTermios);
    termiosSaved = 0;
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      ::sigaction(kRestoreSignals[i], &previousActions[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
};

}  // namespace

Result<std::string> readToken(ByteSource& in) {
  RuneReader r(in);
  // Skip white space up to the word; a line end or the end of input here means no word.
  char32_t c;
  for (;;) {
    auto next = r.next();
    if (!next.ok()) return std::move(next).error();
    c = *next;
    if (c == kEof) return Error("EOF");
    if (c == '\n') return Error("unexpected newline");
    if (!text::IsSpace(c)) break;
  }
  std::string token;
  while (c != kEof && !text::IsSpace(c)) {
    text::AppendRune(token, c);
    auto next = r.next();
    if (!next.ok()) return std::move(next).error();
    c = *next;
  }
  // Only white space may follow, up to the line end.
  while (c != kEof && c != '\n') {
    if (!text::IsSpace(c)) return Error("expected newline");
    auto next = r.next();
    if (!next.ok()) return std::move(next).error();
    c = *next;
  }
  return token;
}

Result<std::string> readTokenFromStdin() {
  EchoOff echoOff;
  FdSource in(STDIN_FILENO);
  return readToken(in);
}

}  // namespace dramlet::cmd
