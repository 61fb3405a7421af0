// Private to the cli module.
#pragma once

#include <string_view>

#include "base/text.h"

namespace dramlet::cli::internal {

// s without trailing Unicode white space (leading white space is kept).
inline std::string_view TrimRight(std::string_view s) {
  const std::string_view trimmed = text::TrimSpace(s);
  if (trimmed.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

}  // namespace dramlet::cli::internal
