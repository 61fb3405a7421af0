// Flag declarations, the argument parser and the flag block of the usage text.
#include <algorithm>
#include <cassert>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/cli.h"

namespace dramlet::cli {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A letter in single quotes, escaped like a quoted text except that "'" needs the backslash
// and '"' does not.
std::string quoteLetter(std::string_view letter) {
  if (letter == "'") return "'\\''";
  if (letter == "\"") return "'\"'";
  // Drops the double quotes at both ends of the quoted text and keeps the escapes between them.
  const std::string quoted = text::Quote(letter);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// "-h, --help" for a flag with a short form, "--port" otherwise.
std::string displayName(const Flag& flag) {
  if (flag.ShortLetter() != '\0') {
    return std::string("-") + flag.ShortLetter() + ", --" + flag.Name();
  }
  return "--" + flag.Name();
}

// Puts the flag and the refused value in front of the parser's reason, as in: invalid argument
// "abc" for "-p, --port" flag: followed by the reason.
Error invalidArgument(std::string_view value, const Flag& flag, Error reason) {
  return Error::Wrap("invalid argument " + text::Quote(value) + " for " +
                         text::Quote(displayName(flag)) + " flag: ",
                     std::move(reason));
}

Error badFlagSyntax(std::string_view arg) { return Error("bad flag syntax: " + std::string(arg)); }

Error unknownFlag(std::string_view name) { return Error("unknown flag: --" + std::string(name)); }

// `rest` is the argument from the unknown letter on.
Error unknownShorthand(std::string_view letter, std::string_view rest) {
  return Error("unknown shorthand flag: " + quoteLetter(letter) + " in -" + std::string(rest));
}

Error needsArgument(std::string_view arg) {
  return Error("flag needs an argument: " + std::string(arg));
}

// `rest` starts at the letter itself, so when "-vp" lacks a value for p the message says 'p' in
// -p.
Error shortNeedsArgument(std::string_view letter, std::string_view rest) {
  return Error("flag needs an argument: " + quoteLetter(letter) + " in -" + std::string(rest));
}

// Type word shown after the flag name in the usage block. Booleans have none, since they need no
// value.
const char* typeName(FlagType type) {
  switch (type) {
    case FlagType::kBool:
      return "";
    case FlagType::kInt:
      return "int";
    case FlagType::kDuration:
      return "duration";
    case FlagType::kString:
      return "string";
    case FlagType::kStrings:
      return "stringArray";
  }
  return "";
}

// Compares the text stored at declaration, so these literals must match what the FlagSet
// declaration methods write: "0s" is what FormatDuration gives for zero, and "[]" is the fixed
// text of Strings. Usages leaves out the default when this is true.
bool defaultIsZero(const Flag& flag) {
  const std::string& d = flag.DefaultText();
  switch (flag.Type()) {
    case FlagType::kBool:
      return d == "false";
    case FlagType::kInt:
      return d == "0";
    case FlagType::kDuration:
      return d == "0s";
    case FlagType::kString:
      return d.empty();
    case FlagType::kStrings:
      return d == "[]";
  }
  return false;
}

}  // namespace

// The type of the target pointer selects the parser. The field is written only after the value has
// parsed and passed its check, so a refused value leaves the field and changed_ as they were.
Status Flag::Set(std::string_view value) {
  Status stored = std::visit(Overloaded{
                                 [&](bool* field) -> Status {
                                   Result<bool> v = ParseBool(value);
                                   if (!v) return std::move(v).error();
                                   *field = *v;
                                   return Ok();
                                 },
                                 [&](std::int64_t* field) -> Status {
                                   Result<std::int64_t> v = ParseInt(value);
                                   if (!v) return std::move(v).error();
                                   *field = *v;
                                   return Ok();
                                 },
                                 [&](Duration* field) -> Status {
                                   Result<Duration> v = ParseDuration(value);
                                   if (!v) return std::move(v).error();
                                   *field = *v;
                                   return Ok();
                                 },
                                 [&](std::string* field) -> Status {
                                   // An empty value skips the check, so "--name=" can clear a
                                   // string whose check would refuse empty text.
                                   if (check_ && !value.empty()) {
                                     if (Status s = check_(value); !s) return s;
                                   }
                                   field->assign(value);
                                   return Ok();
                                 },
                                 [&](std::vector<std::string>* field) -> Status {
                                   if (check_ && !value.empty()) {
                                     if (Status s = check_(value); !s) return s;
                                   }
                                   // Appends instead of replacing: each use of the flag adds one
                                   // element, and the value is not split at commas.
                                   field->emplace_back(value);
                                   return Ok();
                                 },
                             },
                             target_);
  if (!stored) return invalidArgument(value, *this, std::move(stored).error());
  changed_ = true;
  return Ok();
}

Flag& FlagSet::add(Flag flag) {
  // The parser relies on these name rules. Lookup returns the first match, so a second flag of the
  // same name could not be reached; parseLong refuses a name that starts with "-" and cuts the
  // name at the first "=". Being asserts, they are gone when NDEBUG is defined.
  assert(Lookup(flag.Name()) == nullptr);
  assert(!flag.Name().empty() && flag.Name()[0] != '-' &&
         flag.Name().find('=') == std::string::npos);
  return flags_.emplace_back(std::move(flag));
}

// As in the other declaration methods, the default goes into the field at once, so it is valid
// even if nothing is parsed. The flag keeps the pointer, so the field must outlive every later
// Parse.
Flag& FlagSet::Bool(std::string name, bool* field, bool def, std::string help) {
  *field = def;
  return add(Flag(std::move(name), field, def ? "true" : "false", std::move(help)));
}

Flag& FlagSet::Int(std::string name, std::int64_t* field, std::int64_t def, std::string help) {
  *field = def;
  return add(Flag(std::move(name), field, std::to_string(def), std::move(help)));
}

Flag& FlagSet::DurationFlag(std::string name, Duration* field, Duration def, std::string help) {
  *field = def;
  return add(Flag(std::move(name), field, FormatDuration(def), std::move(help)));
}

// The default is copied into the field first, because `def` is then moved into the flag as its
// default text.
Flag& FlagSet::String(std::string name, std::string* field, std::string def, std::string help) {
  *field = def;
  return add(Flag(std::move(name), field, std::move(def), std::move(help)));
}

Flag& FlagSet::Strings(std::string name, std::vector<std::string>* field, std::string help) {
  field->clear();
  return add(Flag(std::move(name), field, "[]", std::move(help)));
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.Name() == name) return &f;
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char letter) {
  // '\0' marks a flag without a short form, so looking it up would otherwise return the first such
  // flag.
  if (letter == '\0') return nullptr;
  for (Flag& f : flags_) {
    if (f.ShortLetter() == letter) return &f;
  }
  return nullptr;
}

// Walks the arguments from the left, mixing flags and positionals freely. parseLong and
// parseShorts get the span by reference and shorten it when they take the next argument as a
// value. The first error ends the walk, but flags set before it keep their new values.
Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  std::vector<std::string> positional;
  while (!args.empty()) {
    const std::string& arg = args.front();
    args = args.subspan(1);
    // A lone "-" and an empty argument are positionals, not flags.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    // The "--" itself is dropped and everything after it is positional, even text that looks like
    // a flag.
    if (arg == "--") {
      positional.insert(positional.end(), args.begin(), args.end());
      break;
    }
    Status st = arg[1] == '-' ? parseLong(arg, args) : parseShorts(arg, args);
    if (!st) return std::move(st).error();
  }
  return positional;
}

Status FlagSet::parseLong(const std::string& arg, std::span<const std::string>& rest) {
  const std::string_view body = std::string_view(arg).substr(2);
  // Parse has already handled a bare "--", so there is at least one character here. This refuses
  // "---x" and "--=x".
  if (body[0] == '-' || body[0] == '=') return badFlagSyntax(arg);
  const std::size_t eq = body.find('=');
  // Without "=", eq is npos and substr yields the whole body.
  const std::string_view name = body.substr(0, eq);
  Flag* flag = Lookup(name);
  if (flag == nullptr) return unknownFlag(name);

  // Only the first "=" separates: "--name=a=b" sets "a=b", and "--name=" sets the empty string.
  if (eq != std::string_view::npos) return flag->Set(body.substr(eq + 1));
  // A boolean never takes the next argument as its value: "--debug false" leaves "false".
  if (flag->Type() == FlagType::kBool) return flag->Set("true");
  if (rest.empty()) return needsArgument(arg);
  // The next argument is taken whatever it looks like, so "--offset -5" passes "-5" as the value.
  const std::string& value = rest.front();
  rest = rest.subspan(1);
  return flag->Set(value);
}

// Reads a cluster letter by letter. Only booleans let the loop go on; another type takes the
// remaining text or the next argument and ends it. With v boolean and p an integer, "-vp80" sets v
// to true and p to 80.
Status FlagSet::parseShorts(const std::string& arg, std::span<const std::string>& rest) {
  std::string_view shorts = std::string_view(arg).substr(1);
  while (!shorts.empty()) {
    // The letter is a whole character, so a multi-byte one is reported intact.
    const text::Rune r = text::DecodeRune(shorts);
    const std::string_view letter = shorts.substr(0, r.size);
    // Flag letters are single chars, so a longer character cannot match and is reported as
    // unknown.
    Flag* flag = r.size == 1 ? LookupShort(shorts[0]) : nullptr;
    if (flag == nullptr) return unknownShorthand(letter, shorts);

    const std::string_view after = shorts.substr(1);
    // Checked before the type, so "-v=false" works for a boolean, and "-p=80" sets "80" without
    // the "=".
    if (!after.empty() && after[0] == '=') {
      return flag->Set(after.substr(1));
    }
    if (flag->Type() == FlagType::kBool) {
      if (Status st = flag->Set("true"); !st) return st;
      shorts = after;
      continue;
    }
    if (!after.empty()) return flag->Set(after);  // "-p8080"
    if (rest.empty()) return shortNeedsArgument(letter, shorts);
    const std::string& value = rest.front();
    rest = rest.subspan(1);
    return flag->Set(value);
  }
  return Ok();
}

bool FlagSet::HasVisible() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const Flag& f) { return !f.Hidden(); });
}

// Builds the left column first to learn its width, then writes the lines with the help texts
// aligned.
std::string FlagSet::Usages() const {
  std::vector<const Flag*> shown;
  for (const Flag& f : flags_) {
    if (!f.Hidden()) shown.push_back(&f);
  }
  // Sorts pointers, so the flags themselves stay in declaration order.
  std::sort(shown.begin(), shown.end(),
            [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });

  std::vector<std::string> left;
  std::size_t width = 0;
  for (const Flag* f : shown) {
    // Both forms put the long name at the same column: "  -h, " and the six spaces are equally
    // wide.
    std::string l = f->ShortLetter() != '\0'
                        ? std::string("  -") + f->ShortLetter() + ", --" + f->Name()
                        : "      --" + f->Name();
    if (f->Type() != FlagType::kBool) l += std::string(" ") + typeName(f->Type());
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }

  std::string block;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Flag& f = *shown[i];
    block += left[i];
    // The widest entry gets three spaces. With a width of 20, an entry of 14 gets 9, so its help
    // also starts at column 23.
    block.append(width - left[i].size() + 3, ' ');
    block += f.Help();
    if (!defaultIsZero(f)) {
      const std::string& d = f.DefaultText();
      block += " (default " + (f.Type() == FlagType::kString ? text::Quote(d) : d) + ")";
    }
    block += '\n';
  }
  // Removes the last newline; Command::UsageText adds its own.
  return std::string(text::TrimRightSpace(block));
}

}  // namespace dramlet::cli
