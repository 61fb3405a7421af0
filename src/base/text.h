// Text helpers shared by every module: UTF-8 decoding, Unicode white space and trimming,
// double-quoted value quoting for error texts, and percent-encoding of URL paths.
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dramlet::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The hexadecimal digits, lower and upper case.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// One decoded UTF-8 sequence. An invalid sequence (bad lead byte, bad continuation, overlong
// form, surrogate, beyond U+10FFFF, truncated) decodes as {kReplacementChar, 1, false}.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `c` (surrogates and values past U+10FFFF become U+FFFD).
void AppendRune(std::string& out, char32_t c);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t c);

// Removes leading and trailing white space (as IsSpace, the text read as UTF-8; bytes that
// are not valid UTF-8 are not white space).
std::string_view TrimSpace(std::string_view s);
// The same at the end only.
std::string_view TrimRightSpace(std::string_view s);

// Removes leading and trailing blanks and tabs: the optional white space around the parts of
// HTTP fields and of lists in environment variables.
std::string_view TrimBlanks(std::string_view s);

// The value between double quotes, with backslash escapes for quotes, backslashes and
// unprintable characters (\a \b \f \n \r \t \v, \xNN for invalid bytes, \uNNNN or
// \UNNNNNNNN for other unprintable characters). Used wherever an error text quotes a value.
std::string Quote(std::string_view s);

// `s` with its ASCII letters in lower case; other bytes as they are.
std::string LowerAscii(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Percent-encodes a URL path: every byte except A-Z a-z 0-9 and - . _ ~ $ & + , / : ; = @
// becomes % and two upper-case hex digits ("?" gives %3F, "%" gives %25).
std::string EscapePath(std::string_view path);

}  // namespace dramlet::text
