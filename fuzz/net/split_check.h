// The checks both proxy answer fuzzers share: a parser fed the input whole must end exactly as
// when fed the same bytes in two pieces cut at any offset, and must never claim bytes it was
// not given.
#pragma once

#include <cstdlib>
#include <string_view>

#include "net/internal/proxy_wire.h"

namespace dramlet::net::internal {

inline void check(bool ok) {
  if (!ok) std::abort();
}

struct Fed {
  ParseState state;
  std::size_t consumed;
};

template <typename Parser>
Fed feedTwo(Parser& p, std::string_view in, std::size_t cut) {
  const Progress first = p.Feed(in.substr(0, cut));
  check(first.consumed <= cut);
  if (first.state != ParseState::kNeedMore) return {first.state, first.consumed};
  check(first.consumed == cut);
  const Progress second = p.Feed(in.substr(cut));
  check(second.consumed <= in.size() - cut);
  return {second.state, cut + second.consumed};
}

// `same` compares what two parsers found (status, reason, bound address...).
template <typename Parser, typename Same>
void checkEverySplit(std::string_view in, Same same) {
  Parser whole;
  const Progress all = whole.Feed(in);
  check(all.consumed <= in.size());
  if (all.state == ParseState::kNeedMore) check(all.consumed == in.size());

  // A finished parser takes nothing more and keeps its state.
  if (all.state != ParseState::kNeedMore) {
    const Progress again = whole.Feed(in);
    check(again.state == all.state && again.consumed == 0);
  }

  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    Parser split;
    const Fed fed = feedTwo(split, in, cut);
    check(fed.state == all.state);
    check(fed.consumed == all.consumed);
    check(same(whole, split));
  }
}

}  // namespace dramlet::net::internal
