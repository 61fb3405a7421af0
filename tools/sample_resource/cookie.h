// The cookie that the sample resource's first redirect hop sets, shared with the load tool that
// predicts it.
#pragma once

#include <string>
#include <string_view>

namespace dramlet::tools {

// The cookie value naming a path: its characters outside [A-Za-z0-9._-] become dots.
inline std::string SampleCookieValue(std::string_view path) {
  std::string out(path);
  for (char& ch : out) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
    if (!plain) ch = '.';
  }
  return out;
}

}  // namespace dramlet::tools
