// The simulations controller lookup: one HTTPS GET that turns a session token into the address
// of the simulator running that session. Blocks the caller; writes no log records. The token
// never appears in an error text: where a text shows the request's URL, kTokenPlaceholder
// stands in its place.
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dramlet::cmd {

inline constexpr std::string_view kTokenPlaceholder = "<token>";

// The controller's answer. Only SimulatorURL is used.
struct SimulationInformation {
  std::string SimulatorURL;  // "simulatorURL"
  std::string Token;         // "token"
};

// GETs scheme://hostname/v1/simulator/TOKEN (path percent-encoded) with an overall limit of
// `timeoutMinutes` (none when 0 or less) and returns the answer's "simulatorURL" parsed as a
// URL reference (empty when the answer has none). Failures:
//   parse "URL": REASON                       hostname is not a valid host[:port]
//   Get "URL": CAUSE                          no answer (see http::HttpEngine)
//   un-expected simulations controller response: BODY        a status outside 200..299
//   failed to unmarshal simulations controller response: JSON-ERROR
//   parse "SIMULATOR-URL": REASON             simulatorURL is not a URL reference
Result<boost::urls::url> getSimulatorInstanceForToken(std::string_view scheme,
                                                      std::string_view hostname,
                                                      std::int64_t timeoutMinutes,
                                                      std::string_view token);

// The same with the limit as a duration (0 or less: none).
Result<boost::urls::url> getSimulatorInstanceForToken(std::string_view scheme,
                                                      std::string_view hostname,
                                                      std::chrono::nanoseconds timeout,
                                                      std::string_view token);

}  // namespace dramlet::cmd
