// gzip content decoding (RFC 1952) on zlib, with no I/O.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dramlet::http::internal {

// The bytes that `body`, one or more gzip members, decodes to. An empty body decodes to
// nothing. A body that is not gzip, is corrupt, is cut short or has bytes after its last
// member fails with "bad gzip data".
Result<std::string> Gunzip(std::string_view body);

}  // namespace dramlet::http::internal
