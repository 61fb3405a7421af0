/*
 * Runs any input through ConnectAnswerParser at every two-piece split; the lambda adds that a
 * finished parse has a status from 0 to 999 and a failed one a non-empty failure.
 */
#include <cstdint>
#include <string_view>

#include "split_check.h"

using dramlet::net::internal::ConnectAnswerParser;
using dramlet::net::internal::ParseState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  dramlet::net::internal::checkEverySplit<ConnectAnswerParser>(
      in, [](const ConnectAnswerParser& a, const ConnectAnswerParser& b) {
        // checkEverySplit compares the states Feed returned before calling this, so only a's is
        // switched on.
        switch (a.State()) {
          case ParseState::kDone:
            return a.StatusCode() == b.StatusCode() && a.Reason() == b.Reason() &&
                   a.StatusCode() >= 0 && a.StatusCode() <= 999;
          case ParseState::kFailed:
            return a.Failure() == b.Failure() && !a.Failure().empty();
          default:
            return true;
        }
      });
  return 0;
}
