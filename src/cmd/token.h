// Reading the session token from standard input: one word from one line, taken byte by byte
// so that nothing after that line is consumed.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace dramlet::cmd {

// A source of single bytes. Read gives a byte, nullopt at the end of input, or the read's error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::optional<char>> Read() = 0;
};

// Reads one word from one line as UTF-8 (each invalid byte becomes U+FFFD). Blank characters
// around the word are skipped, CR LF ends a line like LF does. Fails with "unexpected newline"
// (the line holds no word), "EOF" (the input ends before a word), "expected newline" (a second
// word follows) or the read's own error.
Result<std::string> readToken(ByteSource& in);

// Reads the token from standard input. When it is a terminal, echo is off while the token is
// typed and the terminal's settings are restored on every way out, a terminating signal
// included (restored, then the signal's disposition from before the read). A stop (Ctrl-Z)
// restores them too, and echo is off again once the process continues (`fg`).
Result<std::string> readTokenFromStdin();

}  // namespace dramlet::cmd
