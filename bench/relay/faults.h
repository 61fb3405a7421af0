// The fault soak's activities: what local answer each one asks for, chosen from a seed, and the
// answer the client must send back for it (status and body, texts of failures included).
//
// The kinds and their share of the activities:
//   plain 38 %       200 from the plain resource (nginx: {"ok":true})
//   slow 15 %        the sample resource's echo after 0 to 2 s
//   reset-head 5 %   the connection reset before the answer's head
//   reset-body 5 %   the connection reset after the head and half the body
//   gzip 6 %         a gzip-coded echo, half of them padded to 16 KiB - 1 MiB
//   gzip-corrupt 4 % a gzip-coded echo with a wrong CRC-32
//   redirect 8 %     1 to 3 redirects (302 or 307), a cookie set on the first hop
//   status 8 %       a 4xx or 5xx answer with the echo as its body
//   big 1 %          an echo padded to 1 - 5 MB
//   hang 1 %         no answer at all: the client's overall limit ends it with a 500
//   refused 9 %      a port nothing listens on
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dramlet::bench {

enum class Fault : uint8_t {
  kPlain,
  kSlow,
  kResetHead,
  kResetBody,
  kGzip,
  kGzipCorrupt,
  kRedirect,
  kStatus,
  kBig,
  kHang,
  kRefused,
};
inline constexpr int kFaultKinds = 11;

std::string_view FaultName(Fault fault);

// Where the activities go: the plain resource, the sample resource and the port nothing
// listens on.
struct FaultPorts {
  int64_t plain = 0;
  int64_t sample = 0;
  int64_t refused = 0;
};

struct FaultActivity {
  Fault fault = Fault::kPlain;
  int64_t port = 0;
  std::string path;  // ends in /a/<activity number>
};

struct ExpectedAnswer {
  int64_t status = 0;
  std::string body;
};

// Activity number `i` (from 1) of the run with `seed`; the same for the same arguments.
FaultActivity ChooseFault(uint64_t seed, int64_t i, const FaultPorts& ports);

// The answer the client must send for activity `i` (request body {"n":i}).
ExpectedAnswer ExpectAnswer(const FaultActivity& activity, int64_t i);

}  // namespace dramlet::bench
