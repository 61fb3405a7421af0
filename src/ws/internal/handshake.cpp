/*
 * Builds the client's upgrade request and judges the server's answer to it, leaving all I/O to the
 * caller. The key from NewKey goes into UpgradeRequest and must be kept, because CheckAnswer
 * derives the expected accept value from it. AnswerParser takes the answer in pieces and stops at
 * the end of the head; once it is done, CheckAnswer can decide. If the answer is turned down,
 * BodyCollector replays the stored head to learn how the body is framed and then gathers its first
 * bytes.
 */
#include "ws/internal/handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "base/base64.h"
#include "base/text.h"

namespace dramlet::ws::internal {
namespace {

// Fixed by RFC 6455: client and server append the same text to the key, so any change here makes
// every accept value mismatch.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The texts of a malformed head, worded by what is wrong with it.
std::string malformedText(const net::Http1Answer& answer) {
  const std::string_view line = answer.FaultLine();
  const std::size_t sp = line.find(' ');
  switch (answer.fault()) {
    case net::Http1Answer::Fault::kHeadTooLarge:
      return "websocket: handshake answer head over " + std::to_string(kMaxAnswerHead) + " bytes";
    case net::Http1Answer::Fault::kVersion:
      if (sp == std::string_view::npos) return "malformed HTTP response " + text::Quote(line);
      return "malformed HTTP version " + text::Quote(line.substr(0, sp));
    case net::Http1Answer::Fault::kStatus: {
      // For "HTTP/1.1 2x0 OK" this leaves "2x0 OK", and the cut at the next space quotes just
      // "2x0".
      const std::string_view status = line.substr(sp + 1);
      return "malformed HTTP status code " + text::Quote(status.substr(0, status.find(' ')));
    }
    case net::Http1Answer::Fault::kField:
      return "malformed MIME header line: " + std::string(line);
    default:
      return "malformed HTTP response " + text::Quote(line);
  }
}

}  // namespace

std::string NewKey() {
  unsigned char raw[16];
  // Without a working random source no key or mask can be trusted; there is no way on.
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
  return Base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string AcceptFor(std::string_view key) {
  std::string input(key);
  // The GUID follows the key's Base64 text, not the 16 bytes it encodes, and the raw digest rather
  // than its hex form is encoded in turn.
  input.append(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return Base64(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string UpgradeRequest(std::string_view target, std::string_view host, std::string_view key) {
  std::string r;
  r.reserve(200 + target.size() + host.size());
  // `target` and `host` are copied as given, so they must arrive escaped and without line breaks.
  r.append("GET ").append(target).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(host).append("\r\n");
  r.append("User-Agent: ").append(kUserAgent).append("\r\n");
  r.append("Connection: Upgrade\r\n");
  r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  r.append("Sec-WebSocket-Version: 13\r\n");
  r.append("Upgrade: websocket\r\n\r\n");
  return r;
}

std::size_t AnswerParser::Feed(std::string_view bytes) {
  // Once done or failed, the parser takes nothing more and returns 0, so the bytes stay with the
  // caller.
  if (state_ != State::kNeedMore) return 0;
  const std::size_t used = answer_.FeedHead(bytes);
  switch (answer_.state()) {
    case net::Http1Answer::State::kHead:
      head_.append(bytes.substr(0, used));
      break;
    case net::Http1Answer::State::kFailed:
      state_ = State::kFailed;
      error_ = malformedText(answer_);
      std::string().swap(head_);
      break;
    default:
      // The last piece may run past the head; storing just `used` bytes keeps body or frame bytes
      // out of what BodyCollector replays.
      head_.append(bytes.substr(0, used));
      state_ = State::kDone;
  }
  return used;
}

Status CheckAnswer(const AnswerParser& answer, std::string_view key) {
  constexpr std::string_view kBadHandshake = "websocket: bad handshake";
  // The status comes first so that a plain refusal such as 403 is reported as kRefused, not as a
  // broken handshake.
  if (answer.StatusCode() != 101) return Error(ErrorKind::kRefused, std::string(kBadHandshake));
  const auto accept = answer.Header("Sec-WebSocket-Accept");
  // The two tokens match in either case, but the accept value is Base64 and must match exactly.
  if (!answer.HasToken("Upgrade", "websocket") || !answer.HasToken("Connection", "upgrade") ||
      !accept || *accept != AcceptFor(key)) {
    return Error(ErrorKind::kProtocol, std::string(kBadHandshake));
  }
  // No extension was offered, so the answer may not name one (RFC 6455 section 9.1).
  const auto extensions = answer.Header("Sec-WebSocket-Extensions");
  // An extensions field that is present but empty names nothing and is let through.
  if (extensions && !extensions->empty()) {
    return Error(ErrorKind::kProtocol, "websocket: invalid compression negotiation");
  }
  return Ok();
}

// The collection reads the head again on an answer of its own, whose parser then frames the
// body (1xx, 204 and 304 answers have none).
BodyCollector::BodyCollector(const AnswerParser& answer) {
  answer_.KeepBodyBytes(kMaxAnswerBody);
  answer_.FeedHead(answer.head_);
  done_ = answer_.state() != net::Http1Answer::State::kBody;
}

void BodyCollector::Feed(std::string_view bytes) {
  if (done_) return;
  answer_.FeedBody(bytes);
  // A body framed by the end of the stream may never set `done_`, so the caller must also stop
  // when reading fails.
  done_ =
      answer_.state() != net::Http1Answer::State::kBody || answer_.Body().size() == kMaxAnswerBody;
}

}  // namespace dramlet::ws::internal
