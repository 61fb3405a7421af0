#include "http/internal/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace dramlet::http::internal {
namespace {

Error badGzip() { return Error("bad gzip data"); }

// Inflates with a gzip wrapper (16 + MAX_WBITS) and frees zlib's state on every way out.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

Result<std::string> Gunzip(std::string_view body) {
  std::string out;
  if (body.empty()) return out;
  Inflater inflater;
  if (!inflater.ok()) return badGzip();
  z_stream& z = inflater.z();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  // Bodies past 4 GiB are fed in slices: avail_in is 32 bits wide.
  std::size_t left = body.size();
  const auto feed = [&] {
    const auto n = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
    z.avail_in = n;
    left -= n;
  };
  feed();
  out.resize(std::clamp<std::size_t>(body.size() * 4, 256, std::size_t{16} << 20));
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT_MAX);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (z.avail_in == 0 && left > 0) feed();
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && left == 0) break;
      // RFC 1952 section 2.2: members follow one another.
      if (inflateReset(&z) != Z_OK) return badGzip();
      continue;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with input used up: the body ended inside a member.
    return badGzip();
  }
  out.resize(produced);
  return out;
}

}  // namespace dramlet::http::internal
