#include "ws/internal/handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/base64.h"
#include "base/text.h"

namespace dramlet::ws::internal {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  input.append(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return Base64(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string UpgradeRequest(std::string_view target, std::string_view host, std::string_view key) {
  std::string r;
  r.reserve(200 + target.size() + host.size());
  r.append("GET ").append(target).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(host).append("\r\n");
  r.append("User-Agent: ").append(kUserAgent).append("\r\n");
  r.append("Connection: Upgrade\r\n");
  r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  r.append("Sec-WebSocket-Version: 13\r\n");
  r.append("Upgrade: websocket\r\n\r\n");
  return r;
}

void AnswerParser::fail(std::string error) {
  state_ = State::kFailed;
  error_ = std::move(error);
  line_.clear();
  fields_.clear();
}

std::size_t AnswerParser::Feed(std::string_view bytes) {
  std::size_t used = 0;
  while (state_ == State::kNeedMore && used < bytes.size()) {
    const std::string_view rest = bytes.substr(used);
    const std::size_t lf = rest.find('\n');
    const std::size_t take = lf == std::string_view::npos ? rest.size() : lf + 1;
    if (size_ + take > kMaxAnswerHead) {
      fail("websocket: handshake answer head over " + std::to_string(kMaxAnswerHead) + " bytes");
      return used + take;
    }
    size_ += take;
    used += take;
    line_.append(rest.substr(0, take));
    if (lf == std::string_view::npos) break;
    std::string line = std::move(line_);
    line_.clear();
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    takeLine(line);
  }
  return used;
}

// RFC 7230 section 3.1.2 (status line) and 3.2 (header fields, with obsolete line folding).
void AnswerParser::takeLine(std::string_view line) {
  if (!statusSeen_) {
    statusSeen_ = true;
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) {
      return fail("malformed HTTP response " + text::Quote(line));
    }
    const std::string_view version = line.substr(0, sp);
    std::string_view status = line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    const std::string_view code = status.substr(0, status.find(' '));
    int value = 0;
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("malformed HTTP status code " + text::Quote(code));
    }
    std::from_chars(code.data(), code.data() + code.size(), value);
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' ||
        version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9') {
      return fail("malformed HTTP version " + text::Quote(version));
    }
    status_ = value;
    return;
  }
  if (line.empty()) {
    state_ = State::kDone;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (fields_.empty()) return fail("malformed MIME header line: " + std::string(line));
    std::string& value = fields_.back().second;
    const std::string_view more = trimOws(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return;
  }
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), isTokenChar)) {
    return fail("malformed MIME header line: " + std::string(line));
  }
  fields_.emplace_back(std::string(name), std::string(trimOws(line.substr(colon + 1))));
}

std::optional<std::string_view> AnswerParser::Header(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool AnswerParser::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [n, v] : fields_) {
    if (!equalFold(n, name)) continue;
    std::string_view list = v;
    while (true) {
      const std::size_t comma = list.find(',');
      if (equalFold(trimOws(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<std::string> CheckAnswer(const AnswerParser& answer, std::string_view key) {
  const auto accept = answer.Header("Sec-WebSocket-Accept");
  if (answer.StatusCode() != 101 || !answer.HasToken("Upgrade", "websocket") ||
      !answer.HasToken("Connection", "upgrade") || !accept || *accept != AcceptFor(key)) {
    return "websocket: bad handshake";
  }
  // No extension was offered, so the answer may not name one (RFC 6455 section 9.1).
  const auto extensions = answer.Header("Sec-WebSocket-Extensions");
  if (extensions && !extensions->empty()) return "websocket: invalid compression negotiation";
  return std::nullopt;
}

// RFC 7230 section 3.3.3: a refusal's body ends with its Content-Length, its last chunk or the
// stream; 1xx, 204 and 304 answers have none.
BodyCollector::BodyCollector(const AnswerParser& answer) {
  const int status = answer.StatusCode();
  if ((status >= 100 && status < 200) || status == 204 || status == 304) {
    done_ = true;
    return;
  }
  if (const auto te = answer.Header("Transfer-Encoding"); te && !te->empty()) {
    if (answer.HasToken("Transfer-Encoding", "chunked")) framing_ = Framing::kChunked;
    return;
  }
  if (const auto cl = answer.Header("Content-Length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec == std::errc() && end == cl->data() + cl->size()) {
      framing_ = Framing::kLength;
      remaining_ = n;
      done_ = n == 0;
    }
  }
}

void BodyCollector::append(std::string_view bytes) {
  const std::size_t room = kMaxAnswerBody - body_.size();
  body_.append(bytes.substr(0, room));
  if (body_.size() == kMaxAnswerBody) done_ = true;
}

void BodyCollector::Feed(std::string_view bytes) {
  if (done_) return;
  switch (framing_) {
    case Framing::kUntilEof:
      append(bytes);
      return;
    case Framing::kLength: {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
      append(bytes.substr(0, n));
      remaining_ -= n;
      if (remaining_ == 0) done_ = true;
      return;
    }
    case Framing::kChunked:
      feedChunked(bytes);
      return;
  }
}

// RFC 7230 section 4.1. A malformed chunk ends the collection with what has been decoded.
void BodyCollector::feedChunked(std::string_view bytes) {
  std::size_t i = 0;
  while (!done_ && i < bytes.size()) {
    const char c = bytes[i];
    switch (chunk_) {
      case ChunkState::kSize: {
        const int h = hexValue(c);
        if (h >= 0) {
          if (remaining_ >> 59) {
            done_ = true;
            break;
          }
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(h);
          sizeDigits_ = true;
        } else if (sizeDigits_ && (c == ';' || c == ' ' || c == '\t')) {
          chunk_ = ChunkState::kSizeExt;
        } else if (sizeDigits_ && c == '\r') {
          chunk_ = ChunkState::kSizeLf;
        } else if (sizeDigits_ && c == '\n') {
          chunk_ = ChunkState::kSizeLf;
          continue;
        } else {
          done_ = true;  // no digits before it, or a byte a chunk size cannot hold
        }
        ++i;
        break;
      }
      case ChunkState::kSizeExt:
        if (c == '\r' || c == '\n') {
          chunk_ = ChunkState::kSizeLf;
          if (c == '\n') continue;
        }
        ++i;
        break;
      case ChunkState::kSizeLf:
        if (c != '\n') {
          done_ = true;
          break;
        }
        ++i;
        if (remaining_ == 0) {
          done_ = true;  // the last chunk; trailers do not matter
          break;
        }
        chunk_ = ChunkState::kData;
        break;
      case ChunkState::kData: {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
        append(bytes.substr(i, n));
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) chunk_ = ChunkState::kDataCr;
        break;
      }
      case ChunkState::kDataCr:
        if (c == '\r') {
          chunk_ = ChunkState::kDataLf;
          ++i;
          break;
        }
        [[fallthrough]];
      case ChunkState::kDataLf:
        if (c != '\n') {
          done_ = true;
          break;
        }
        ++i;
        chunk_ = ChunkState::kSize;
        sizeDigits_ = false;
        break;
    }
  }
}

}  // namespace dramlet::ws::internal
