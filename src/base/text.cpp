/*
 * Trimming and quoting walk the text through DecodeRune and advance by the size it reports. A bad
 * sequence counts as one byte, so these loops still move forward and can treat that byte
 * separately. Case folding and path escaping work on single bytes instead. The trim functions
 * return views into their argument, so the caller must keep that text alive.
 */
#include "base/text.h"

namespace dramlet::text {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters that print as something visible; a conservative reading of Unicode's
// categories L, M, N, P, S plus the ASCII blank, without a full property table.
bool isPrint(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  if (c == ' ') return true;
  if (IsSpace(c)) return false;
  // Soft hyphen, zero-width characters, direction marks and the byte order mark would be invisible
  // in an error text.
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return false;
  }
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use
  // The mask ignores the lowest bit and the plane, so U+FFFE, U+FFFF, U+1FFFE and U+1FFFF all
  // match.
  if ((c & 0xFFFE) == 0xFFFE) return false;                        // noncharacters
  return true;
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  constexpr Rune kInvalid{kReplacementChar, 1, false};
  // Size 0 means no progress, so a loop that advances by size must test for empty text first.
  if (s.empty()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t c;
  char32_t min;
  // C0 and C1 could start only overlong forms, and F5 upward only values past U+10FFFF; both fall
  // through to invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < need) {
    // A truncated sequence still consumes only its first byte.
    return kInvalid;
  }
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    // Adds six bits per continuation byte: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9.
    c = (c << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalid;
  return {c, need, true};
}

void AppendRune(std::string& out, char32_t c) {
  // Must come before the length is chosen, as the replacement takes three bytes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsSpace(char32_t c) {
  if (c <= 0xFF) return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forward.
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (!r.valid || !IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  // Trailing: find the start of the last sequence (at most four bytes back).
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over continuation bytes until a possible lead byte.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Rune r = DecodeRune(s.substr(start));
    // The sequence must reach the end of the text: a blank followed by a stray 80 decodes with
    // size 1 of 2, so trimming stops there.
    if (!r.valid || r.size != s.size() - start || !IsSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  const std::string_view trimmed = TrimSpace(s);
  if (trimmed.empty()) return {};
  // Restores the leading white space that TrimSpace removed: two blanks, "ab" and a blank give
  // offset 2 + size 2, so the first four bytes stay.
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

std::string_view TrimBlanks(std::string_view s) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    // Tests the flag and not the value, so a genuine U+FFFD in the text is copied as it is.
    if (!r.valid) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHexLower[b >> 4]);
      out.push_back(kHexLower[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out.append(s.substr(0, r.size));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          int digits;
          if (c < 0x20 || c == 0x7F) {
            out += "\\x", digits = 2;
          } else if (c < 0x10000) {
            out += "\\u", digits = 4;
          } else {
            out += "\\U", digits = 8;
          }
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            out.push_back(kHexLower[(c >> shift) & 0xF]);
          }
        }
      }
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The percent sign is not kept, so text that is already encoded is encoded again: %20 becomes
// %2520.
std::string EscapePath(std::string_view path) {
  auto keep = [](unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        return true;
      default:
        return false;
    }
  };
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // A plain char may be negative from 0x80 on, which would make the digit index below negative.
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

}  // namespace dramlet::text
