// The bytes of the two proxy protocols, with no I/O: the requests the client sends and
// incremental parsers for the answers it reads. The parsers take whatever bytes have arrived
// and report how many of them they used, so a caller can read an answer without consuming
// any byte past it (those bytes belong to the tunnel). Once failed, a parser stays failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http1_answer.h"

namespace dramlet::net::internal {

enum class ParseState { kNeedMore, kDone, kFailed };

struct Progress {
  ParseState state;
  std::size_t consumed;  // bytes of this Feed call that belong to the answer
};

struct Credentials {
  std::string user;
  std::string password;
};

// The CONNECT request (RFC 7231 section 4.3.6) for host:port, with basic proxy authorisation
// (RFC 7617) when credentials are given.
std::string ConnectRequest(std::string_view host, std::uint16_t port,
                           const std::optional<Credentials>& credentials);

// The head of the proxy's answer to CONNECT, read by Http1Answer: status line and header fields
// up to the empty line. Header fields are checked for form only; their values do not matter to
// a tunnel.
class ConnectAnswerParser {
 public:
  static constexpr std::size_t kMaxHead = 8192;

  Progress Feed(std::string_view bytes);

  ParseState State() const { return state_; }
  // Valid once done.
  int StatusCode() const { return status_; }
  const std::string& Reason() const { return reason_; }
  // Why it failed: "malformed status line", "malformed header field" or "answer head too
  // large"; valid once failed.
  const std::string& Failure() const { return failure_; }

 private:
  ParseState state_ = ParseState::kNeedMore;
  Http1Answer answer_{kMaxHead};
  int status_ = 0;
  std::string reason_;
  std::string failure_;
};

// SOCKS5 (RFC 1928 section 3): the method selection message, offering "no authentication"
// and, with `withPassword`, user name and password (RFC 1929).
inline constexpr std::uint8_t kSocksNoAuth = 0x00;
inline constexpr std::uint8_t kSocksPassword = 0x02;
inline constexpr std::uint8_t kSocksNoAcceptable = 0xFF;
std::string Socks5Greeting(bool withPassword);

// RFC 1929 section 2: the user name and password request; nullopt when either is longer than
// 255 bytes.
std::optional<std::string> Socks5PasswordRequest(const Credentials& credentials);

// RFC 1928 section 4: CONNECT to an IP literal (ATYP 1 or 4) or a domain name (ATYP 3);
// nullopt when the name is longer than 255 bytes.
std::optional<std::string> Socks5ConnectRequest(std::string_view host, std::uint16_t port);

// RFC 1928 section 5: the reply to CONNECT, with a bound address of any type.
class Socks5ReplyParser {
 public:
  Progress Feed(std::string_view bytes);

  ParseState State() const { return state_; }
  // The REP field once read (even when the rest of the reply is still missing).
  std::optional<std::uint8_t> Reply() const { return reply_; }
  // The bound address as "host:port" ("[v6]:port" for IPv6); valid once done.
  const std::string& Bound() const { return bound_; }
  // Why it failed, e.g. "unexpected protocol version 4"; valid once failed.
  const std::string& Failure() const { return failure_; }

 private:
  void finish();

  ParseState state_ = ParseState::kNeedMore;
  std::string buf_;
  std::size_t want_ = 5;  // bytes needed before the full length is known
  bool lengthKnown_ = false;
  std::optional<std::uint8_t> reply_;
  std::string bound_;
  std::string failure_;
};

// The text for a SOCKS5 REP code: "general SOCKS server failure", "host unreachable"...
std::string Socks5ReplyText(std::uint8_t code);

}  // namespace dramlet::net::internal
