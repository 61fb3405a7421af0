// Server-to-client frames as bytes, for the tests that feed the client crafted input. Free of
// Asio, so the wire tests can use it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dramlet::ws::testing {

// An unmasked frame: first byte `byte0` (FIN, RSV bits, opcode), then the shortest length form
// (RFC 6455 section 5.2) and `payload`.
inline std::string ServerFrame(std::uint8_t byte0, std::string_view payload) {
  std::string f(1, static_cast<char>(byte0));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(127);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  f.append(payload);
  return f;
}

}  // namespace dramlet::ws::testing
