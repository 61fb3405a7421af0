/*
 * Builds the byte strings a client sends to an HTTP or SOCKS5 proxy and parses the answers from
 * whatever pieces arrive. Requests are built in one call, and those with one-byte length fields
 * yield nullopt when a value does not fit. Each parser keeps its progress between Feed calls and
 * reports how many bytes it used, so the caller can leave the rest on the socket. After an answer
 * is done or has failed, further calls use nothing.
 */
#include "net/internal/proxy_wire.h"

#include <arpa/inet.h>

#include <array>
#include <utility>

#include "base/base64.h"
#include "net/address.h"

namespace dramlet::net::internal {
namespace {

// High byte first, as SOCKS5 wants it: 8080 (0x1F90) goes out as 0x1F, 0x90.
void appendPort(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

}  // namespace

std::string ConnectRequest(std::string_view host, std::uint16_t port,
                           const std::optional<Credentials>& credentials) {
  const std::string target = JoinHostPort(host, port);
  std::string out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (credentials) {
    out += "Proxy-Authorization: Basic " + Base64(credentials->user + ":" + credentials->password) +
           "\r\n";
  }
  return out + "\r\n";
}

Progress ConnectAnswerParser::Feed(std::string_view bytes) {
  if (state_ != ParseState::kNeedMore) return {state_, 0};
  const std::size_t used = answer_.FeedHead(bytes);
  switch (answer_.state()) {
    case Http1Answer::State::kHead:
      return {state_, used};
    case Http1Answer::State::kFailed:
      state_ = ParseState::kFailed;
      // FeedEnd is not called here, so beyond the two named faults only those of the status line
      // can come up.
      switch (answer_.fault()) {
        case Http1Answer::Fault::kHeadTooLarge:
          failure_ = "answer head too large";
          break;
        case Http1Answer::Fault::kField:
          failure_ = "malformed header field";
          break;
        default:
          failure_ = "malformed status line";
      }
      return {state_, used};
    default:
      // The head is read; whatever body it announces belongs to the tunnel's caller.
      state_ = ParseState::kDone;
      status_ = answer_.Status();
      reason_ = answer_.Reason();
      return {state_, used};
  }
}

std::string Socks5Greeting(bool withPassword) {
  // The second byte counts the methods that follow.
  if (withPassword) return {0x05, 0x02, kSocksNoAuth, kSocksPassword};
  return {0x05, 0x01, kSocksNoAuth};
}

std::optional<std::string> Socks5PasswordRequest(const Credentials& credentials) {
  // Each length travels in one byte, so a longer value would be cut by the casts below and
  // misframe the request.
  if (credentials.user.size() > 255 || credentials.password.size() > 255) return std::nullopt;
  std::string out = {0x01, static_cast<char>(credentials.user.size())};
  out += credentials.user;
  out += static_cast<char>(credentials.password.size());
  out += credentials.password;
  return out;
}

std::optional<std::string> Socks5ConnectRequest(std::string_view host, std::uint16_t port) {
  std::string out = {0x05, 0x01, 0x00};
  // inet_pton needs a terminated string. It refuses brackets, so "[::1]" would be sent as a domain
  // name: the caller strips them first.
  const std::string name(host);
  std::array<unsigned char, 16> addr{};
  if (inet_pton(AF_INET, name.c_str(), addr.data()) == 1) {
    out += '\x01';
    out.append(reinterpret_cast<const char*>(addr.data()), 4);
  } else if (inet_pton(AF_INET6, name.c_str(), addr.data()) == 1) {
    out += '\x04';
    out.append(reinterpret_cast<const char*>(addr.data()), 16);
  } else {
    if (name.size() > 255) return std::nullopt;
    out += '\x03';
    out += static_cast<char>(name.size());
    out += name;
  }
  appendPort(out, port);
  return out;
}

Progress Socks5ReplyParser::Feed(std::string_view bytes) {
  std::size_t i = 0;
  // Going byte by byte ends the loop exactly on the reply's last byte, so i never counts tunnel
  // data.
  while (state_ == ParseState::kNeedMore && i < bytes.size()) {
    buf_.push_back(bytes[i++]);
    const auto at = [this](std::size_t k) { return static_cast<unsigned char>(buf_[k]); };
    const std::size_t n = buf_.size();
    if (n == 1 && at(0) != 0x05) {
      state_ = ParseState::kFailed;
      failure_ = "unexpected protocol version " + std::to_string(at(0));
    } else if (n == 2) {
      // A refusal code does not stop the parse; the rest of the reply is still read.
      reply_ = at(1);
    } else if (n == 4 && !lengthKnown_) {
      // VER REP RSV ATYP, then the address, then two bytes of port.
      switch (at(3)) {
        case 0x01:
          want_ = 4 + 4 + 2;
          lengthKnown_ = true;
          break;
        case 0x04:
          want_ = 4 + 16 + 2;
          lengthKnown_ = true;
          break;
        case 0x03:
          break;  // the length byte comes next
        default:
          state_ = ParseState::kFailed;
          failure_ = "unknown address type " + std::to_string(at(3));
      }
    } else if (n == 5 && !lengthKnown_) {
      // An 11-byte name makes 4 + 1 + 11 + 2 = 18 bytes in all; an empty one makes 7.
      want_ = 4 + 1 + at(4) + 2;
      lengthKnown_ = true;
    }
    if (state_ == ParseState::kNeedMore && lengthKnown_ && buf_.size() == want_) finish();
  }
  return {state_, i};
}

void Socks5ReplyParser::finish() {
  // Unsigned, so that bytes from 0x80 up do not turn negative in the port and the name length.
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data());
  const std::size_t n = buf_.size();
  const std::uint16_t port = static_cast<std::uint16_t>(p[n - 2] << 8 | p[n - 1]);
  std::string host;
  char text[INET6_ADDRSTRLEN] = {};
  switch (p[3]) {
    case 0x01:
      host = inet_ntop(AF_INET, p + 4, text, sizeof text);
      break;
    case 0x04:
      host = inet_ntop(AF_INET6, p + 4, text, sizeof text);
      break;
    // Feed has refused other types, so this is a name: its length is at 4, its text from 5.
    default:
      host.assign(buf_, 5, p[4]);
  }
  bound_ = JoinHostPort(host, port);
  state_ = ParseState::kDone;
}

std::string Socks5ReplyText(std::uint8_t code) {
  // RFC 1928 section 6.
  static constexpr std::string_view kTexts[] = {
      "succeeded",
      "general SOCKS server failure",
      "connection not allowed by ruleset",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code < std::size(kTexts)) return std::string(kTexts[code]);
  return "unknown reply code " + std::to_string(code);
}

}  // namespace dramlet::net::internal
