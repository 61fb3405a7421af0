/*
 * Runs any input through Socks5ReplyParser at every two-piece split, comparing reply and bound
 * address when done, or the failure, which must not be empty.
 */
#include <cstdint>
#include <string_view>

#include "split_check.h"

using dramlet::net::internal::ParseState;
using dramlet::net::internal::Socks5ReplyParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  dramlet::net::internal::checkEverySplit<Socks5ReplyParser>(
      in, [](const Socks5ReplyParser& a, const Socks5ReplyParser& b) {
        switch (a.State()) {
          case ParseState::kDone:
            return a.Reply() == b.Reply() && a.Bound() == b.Bound() && a.Reply().has_value();
          case ParseState::kFailed:
            return a.Failure() == b.Failure() && !a.Failure().empty();
          default:
            // Still short of bytes: whatever reply is known so far must not depend on the cut,
            // though none is required yet.
            return a.Reply() == b.Reply();
        }
      });
  return 0;
}
