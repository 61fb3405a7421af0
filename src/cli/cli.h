// The command line: typed flags bound to fields, the parser for the argument list, the value
// syntax of each type, and the texts a command prints by itself (help, usage, version, error
// line). Nothing here writes to a stream or ends the process: Command::Execute returns what to
// print and the exit status, and the caller prints. Not thread-safe; used from the main thread
// before anything else starts.
//
// Argument syntax:
//   --name=value      the value is everything after the first "=" (may be empty)
//   --name value      non-boolean flags only; the next argument, whatever it looks like
//   --name            boolean flags only: sets true (a following argument is positional)
//   -abc, -a=value    one-letter forms, several behind one dash
//   --                ends the flags; every later argument is positional
// An argument that is empty, "-", or does not begin with "-" is positional, anywhere.
// A flag given twice takes its last value.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace dramlet::cli {

using Duration = std::chrono::nanoseconds;

// --- Value syntax ----------------------------------------------------------------------------

// "1" "t" "T" "TRUE" "true" "True" / "0" "f" "F" "FALSE" "false" "False".
// Refused: `parse bool: parsing "VALUE": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

// Signed 64-bit integer: optional sign, then decimal digits, or a base prefix 0x/0X, 0o/0O, 0b/0B
// or a bare leading 0 (octal) followed by digits of that base. One "_" may stand between two
// digits or between the prefix and a digit. Refused: `parse int: parsing "VALUE": invalid syntax`
// or `parse int: parsing "VALUE": value out of range`.
Result<std::int64_t> ParseInt(std::string_view s);

// Optional sign, then one or more decimal numbers (optional fraction), each followed by a unit
// ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h; "0" alone is zero. Examples: 48.6s, 1m30s,
// -1.5h. Fractions below a nanosecond are truncated. Refused with one of
//   time: invalid duration "VALUE"              (also beyond the int64 nanosecond range)
//   time: missing unit in duration "VALUE"
//   time: unknown unit "UNIT" in duration "VALUE"
Result<Duration> ParseDuration(std::string_view s);

// The shortest form that ParseDuration reads back to the same value: "0s", "1.5µs", "300ms",
// "48.6s", "1m30s", "2h0m0s", "-5s".
std::string FormatDuration(Duration d);

// --- Flags -----------------------------------------------------------------------------------

enum class FlagType { kBool, kInt, kDuration, kString, kStrings };

// One declared flag. Returned by the FlagSet declarations for the optional settings.
class Flag {
 public:
  using Target =
      std::variant<bool*, std::int64_t*, Duration*, std::string*, std::vector<std::string>*>;

  Flag(std::string name, Target target, std::string defaultText, std::string help)
      : name_(std::move(name)),
        target_(target),
        defaultText_(std::move(defaultText)),
        help_(std::move(help)) {}

  // Gives the flag a one-letter form ("-h"). The letter must be unique in its set.
  Flag& Short(char letter) {
    short_ = letter;
    return *this;
  }
  // Leaves the flag out of the help and the usage; it is parsed like any other.
  Flag& Hide() {
    hidden_ = true;
    return *this;
  }
  // A text flag's own rule: `check` refuses a value with its reason (the error's text follows
  // "invalid argument ..."). An empty value (the "off" of an optional setting) is not checked.
  // A repeatable flag checks each value.
  Flag& Check(std::function<Status(std::string_view)> check) {
    check_ = std::move(check);
    return *this;
  }

  const std::string& Name() const { return name_; }
  char ShortLetter() const { return short_; }  // '\0' when none
  bool Hidden() const { return hidden_; }
  FlagType Type() const { return static_cast<FlagType>(target_.index()); }
  const std::string& Help() const { return help_; }
  // The default as the usage shows it: "30", "true", "48.6s", or the text itself.
  const std::string& DefaultText() const { return defaultText_; }
  // Whether the command line gave the flag a value (even its default).
  bool Changed() const { return changed_; }

  // Parses `value` by the flag's type and stores it into the bound field. Refused:
  // `invalid argument "VALUE" for "--name" flag: REASON` ("-n, --name" with a short form).
  Status Set(std::string_view value);

 private:
  std::string name_;
  char short_ = '\0';
  Target target_;
  std::string defaultText_;
  std::string help_;
  bool hidden_ = false;
  bool changed_ = false;
  std::function<Status(std::string_view)> check_;
};

// An ordered set of flags bound to caller-owned fields, which must outlive the set. Declaring a
// flag stores its default into the field. Long names must be unique and must not begin with "-"
// or hold "="; declaring one twice is a programming error (asserted).
class FlagSet {
 public:
  Flag& Bool(std::string name, bool* field, bool def, std::string help);
  Flag& Int(std::string name, std::int64_t* field, std::int64_t def, std::string help);
  Flag& DurationFlag(std::string name, Duration* field, Duration def, std::string help);
  Flag& String(std::string name, std::string* field, std::string def, std::string help);
  // A repeatable text flag: each use appends its value; starts empty.
  Flag& Strings(std::string name, std::vector<std::string>* field, std::string help);

  // nullptr when unknown.
  Flag* Lookup(std::string_view name);
  Flag* LookupShort(char letter);

  // Parses the arguments left to right, storing each value into its field, and returns the
  // positional arguments. Stops at the first refused argument with one of:
  //   bad flag syntax: ARG               ("---x", "--=x")
  //   unknown flag: --NAME
  //   unknown shorthand flag: 'x' in -REST
  //   flag needs an argument: ARG        (--name last, non-boolean)
  //   flag needs an argument: 'x' in -REST
  //   invalid argument ... (see Flag::Set)
  // Values stored before the refused argument stay stored.
  Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  // One line per flag that is not hidden, sorted by long name: "  -h, --help" or
  // "      --port int", padded so that every help text starts three blanks after the longest
  // left part, then the help and " (default ...)" unless the default is the type's zero value
  // (a text default is quoted). Lines are joined by "\n"; trailing white space of the whole
  // block is removed, so it has no final line feed.
  std::string Usages() const;
  bool HasVisible() const;

 private:
  Flag& add(Flag flag);
  Status parseLong(const std::string& arg, std::span<const std::string>& rest);
  Status parseShorts(const std::string& arg, std::span<const std::string>& rest);

  std::deque<Flag> flags_;  // stable addresses for the returned references
};

// --- Command ---------------------------------------------------------------------------------

// What a run of the command line asks the caller to print, and the exit status.
struct Outcome {
  int ExitStatus = 0;
  std::string Stdout;
  std::string Stderr;
};

// One command without subcommands. Running it adds --help/-h and, when the version is not
// empty, --version/-v to its flags (a letter already taken is not given).
class Command {
 public:
  using Action = std::function<Status(std::span<const std::string> positional)>;

  Command(std::string name, std::string shortDescription, std::string version = {});
  // The built-in flags are bound to members: a command stays where it was made.
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  FlagSet& Flags() { return flags_; }
  void SetAction(Action action) { action_ = std::move(action); }

  // The short description (trailing white space removed) and an empty line, then the usage.
  std::string HelpText();
  // "Usage:\n  NAME [flags]\n\nFlags:\n" + the flag block + "\n".
  std::string UsageText();
  // "NAME version VERSION\n".
  std::string VersionText() const;

  // Parses `args` (the arguments after the program name). --help prints the help text,
  // otherwise --version the version text, otherwise the action runs with the positional
  // arguments. A refused argument or a failed action gives status 1 and, on stderr,
  // "Error: TEXT\n", the usage text and "\n".
  Outcome Execute(std::span<const std::string> args);

 private:
  void addBuiltinFlags();

  std::string name_;
  std::string short_;
  std::string version_;
  FlagSet flags_;
  Action action_;
  bool builtinsAdded_ = false;
  bool help_ = false;
  bool showVersion_ = false;
};

}  // namespace dramlet::cli
