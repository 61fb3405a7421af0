// Server-to-client bytes into the frame parser: no crash, and the same events whether the
// bytes come whole, split at two offsets the input chooses, or one at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ws/internal/frame.h"

namespace {

using dramlet::ws::internal::FrameParser;

// A step of 0 feeds the rest in one piece, and a cut of 0 is skipped, so (0, 0, 0) is the unsplit
// run.
std::string parse(std::string_view input, std::size_t step, std::size_t cut1, std::size_t cut2) {
  FrameParser p;
  std::string log;
  bool failed = false;
  // Empties the parser after a feed. Once a fault or excess length is logged, further calls return
  // at once and later bytes add nothing to the log.
  auto drain = [&] {
    while (!failed) {
      switch (p.Next()) {
        case FrameParser::Event::kNeedMore:
          return;
        case FrameParser::Event::kDataHeader:
          log += "H" + std::to_string(static_cast<int>(p.opcode())) + (p.fin() ? "F" : "-") +
                 std::to_string(p.length()) + ":";
          break;
        case FrameParser::Event::kPayload:
          if (p.payload().empty()) __builtin_trap();
          // Payload goes in without a mark of its own, since its division into events may depend
          // on the feeding; the frame end is marked instead.
          log.append(p.payload());
          break;
        case FrameParser::Event::kFrameEnd:
          log += "|E";
          break;
        case FrameParser::Event::kControl:
          // RFC 6455 limits a control frame's payload to 125 bytes.
          if (p.payload().size() > 125) __builtin_trap();
          log +=
              "C" + std::to_string(static_cast<int>(p.opcode())) + ":" + std::string(p.payload());
          break;
        case FrameParser::Event::kFault:
          log += "X" + p.faults();
          failed = true;
          break;
        case FrameParser::Event::kTooLong:
          log += "T";
          failed = true;
          break;
      }
    }
  };
  std::size_t from = 0;
  for (std::size_t cut : {cut1, cut2}) {
    if (cut <= from || cut > input.size()) continue;
    p.Feed(input.substr(from, cut - from));
    drain();
    from = cut;
  }
  while (from < input.size()) {
    const std::size_t n = step == 0 ? input.size() - from : step;
    p.Feed(input.substr(from, n));
    drain();
    from += n;
  }
  // Empty input skips the loop above, so this makes sure the parser is asked at least once.
  drain();
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the split points; the rest is the stream.
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut1 = data[0] % (input.size() + 1);
  // Lands between cut1 and the end: with 10 input bytes, first bytes 25 and 9 give cut1 = 3 and
  // cut2 = 3 + 9 % 8 = 4.
  const std::size_t cut2 = cut1 + data[1] % (input.size() - cut1 + 1);
  const std::string whole = parse(input, 0, 0, 0);
  if (parse(input, 0, cut1, cut2) != whole) __builtin_trap();
  if (input.size() <= 4096 && parse(input, 1, 0, 0) != whole) __builtin_trap();
  return 0;
}
