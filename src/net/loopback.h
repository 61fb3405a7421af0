// The one rule for "is this host the machine itself?", shared by the proxy choice (never a proxy
// for it), the connection (no name lookup for it) and the inspector (which listens only there).
#pragma once

#include <string_view>

namespace dramlet::net {

// The name localhost and the names under it ("sim.localhost"; RFC 6761 section 6.3), in any
// case: never looked up, they stand for 127.0.0.1, then ::1.
bool IsLoopbackName(std::string_view host);

// A loopback name, or an IP literal (without brackets) of a loopback address: 127.0.0.0/8, ::1,
// and their IPv4-mapped forms.
bool IsLoopbackHost(std::string_view host);

}  // namespace dramlet::net
