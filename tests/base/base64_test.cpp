/*
 * Checks Base64 against known input and output pairs, with zero, one and two padding signs.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace dramlet {
namespace {

using namespace std::string_literals;

// The last input holds a zero byte, so it needs the s suffix to keep its full length.
TEST(Base64, MatchesTheStandardVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\x00"s, "//4A"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Base64(in), want);
  }
}

}  // namespace
}  // namespace dramlet
