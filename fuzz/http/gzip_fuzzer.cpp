// Any bytes into gzip decoding: no crash. What decodes must come back unchanged through
// zlib's gzip encoder, alone and as two members; and the same bytes cut by one byte, or with
// one byte more, must be refused.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/internal/gzip.h"

namespace {

using dramlet::http::internal::Gunzip;

// Outputs up to this size are also checked as two members.
constexpr std::size_t kTwoMembers = 1 << 16;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// One gzip member holding `plain`.
std::string gzip(std::string_view plain) {
  z_stream z{};
  check(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto plain = Gunzip(in);
  if (!plain) {
    check(plain.error().Text() == "bad gzip data");
    return 0;
  }
  if (in.empty()) {
    check(plain->empty());
    return 0;
  }
  // Cut inside the last member's trailer, or followed by a byte that cannot be a member.
  check(!Gunzip(in.substr(0, in.size() - 1)));
  check(!Gunzip(std::string(in) + '\x1f'));
  check(!Gunzip(std::string(in) + '\0'));

  const std::string member = gzip(*plain);
  const auto again = Gunzip(member);
  check(again && *again == *plain);
  if (plain->size() <= kTwoMembers) {
    const auto twice = Gunzip(member + member);
    check(twice && *twice == *plain + *plain);
    // A member we made, after the input's own members.
    const auto after = Gunzip(std::string(in) + member);
    check(after && *after == *plain + *plain);
  }
  return 0;
}
