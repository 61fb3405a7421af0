// A server's handshake answer into the answer parser, then a refusal's body into the body
// collector: no crash, and the same result whole or split at an offset the input chooses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ws/internal/handshake.h"

namespace {

using dramlet::ws::internal::AnswerParser;
using dramlet::ws::internal::BodyCollector;

// Turns every visible outcome into one text, so comparing two runs is comparing two strings.
std::string parse(std::string_view input, std::size_t cut) {
  AnswerParser p;
  std::size_t used = 0;
  for (std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    if (p.state() != AnswerParser::State::kNeedMore) break;
    const std::size_t n = p.Feed(piece);
    // Keeps used within the input, which the substr calls below need.
    if (n > piece.size()) __builtin_trap();
    used += n;
  }
  std::string result;
  switch (p.state()) {
    case AnswerParser::State::kNeedMore:
      return "more";
    case AnswerParser::State::kFailed:
      return "failed " + p.error();
    case AnswerParser::State::kDone:
      break;
  }
  const dramlet::Status upgraded =
      dramlet::ws::internal::CheckAnswer(p, "dGhlIHNhbXBsZSBub25jZQ==");
  result = "done " + std::to_string(used) + " " + std::to_string(p.StatusCode()) + " " +
           (upgraded ? std::string("accepted") : upgraded.error().Text());
  BodyCollector whole(p);
  // The body starts right after the bytes the parser took, even when the head ended inside the
  // first piece.
  whole.Feed(input.substr(used));
  BodyCollector bytes(p);
  for (std::size_t i = used; i < input.size() && i < used + 4096; ++i)
    bytes.Feed(input.substr(i, 1));
  if (whole.Body().size() > dramlet::ws::internal::kMaxAnswerBody) __builtin_trap();
  // Beyond 4096 remaining bytes the one-byte run stops early, so the two bodies may differ and are
  // not compared.
  if (input.size() - used <= 4096 && bytes.Body() != whole.Body()) __builtin_trap();
  return result + " " + whole.Body();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The + 1 allows a cut at the very end and avoids a zero divisor: with 10 input bytes, a first
  // byte of 25 cuts at 25 % 11 = 3.
  const std::size_t cut = data[0] % (input.size() + 1);
  if (parse(input, cut) != parse(input, input.size())) __builtin_trap();
  return 0;
}
