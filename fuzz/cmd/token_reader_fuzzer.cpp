// The token reader takes one word from one line: whatever the input, it must not crash, must
// not read past the first line end, and a token it returns holds no white space and is valid
// UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cmd/token.h"

namespace {

class Bytes final : public dramlet::cmd::ByteSource {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  dramlet::Result<std::optional<char>> Read() override {
    if (pos_ == data_.size()) return std::optional<char>();
    return std::optional<char>(data_[pos_++]);
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Bytes in(input);
  const auto token = dramlet::cmd::readToken(in);
  const std::size_t lineEnd = input.find('\n');
  if (lineEnd != std::string_view::npos && in.consumed() > lineEnd + 1) std::abort();
  if (token.ok()) {
    std::string_view t = *token;
    if (t.empty()) std::abort();
    while (!t.empty()) {
      const auto r = dramlet::text::DecodeRune(t);
      if (!r.valid || dramlet::text::IsSpace(r.value)) std::abort();
      t.remove_prefix(r.size);
    }
  }
  return 0;
}
