// The WebSocket connection built on an open transport (net/transport.h).
#pragma once

#include <memory>
#include <string_view>

#include "net/transport.h"
#include "ws/ws.h"

namespace dramlet::ws::internal {

// A connection over an open transport; `pending` holds bytes already read after the
// handshake answer, the start of the frame stream.
std::unique_ptr<Conn> NewConn(std::unique_ptr<net::Transport> transport, std::string_view pending);

}  // namespace dramlet::ws::internal
