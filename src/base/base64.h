// Standard Base64 (RFC 4648 section 4) with padding, the one encoder for every caller: the
// proxy's basic credentials and the WebSocket key and accept values.
#pragma once

#include <string>
#include <string_view>

namespace dramlet {

std::string Base64(std::string_view bytes);

}  // namespace dramlet
