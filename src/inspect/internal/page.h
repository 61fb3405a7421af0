// The inspector's page: one HTML file with its style and script, compiled in. It holds
// "{{TOKEN}}" (the run's replay token) and "{{NONCE}}" (its script's nonce), each once.
#pragma once

#include <string_view>

namespace dramlet::inspect::internal {

extern const std::string_view kPage;

}  // namespace dramlet::inspect::internal
