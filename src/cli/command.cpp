// A command without subcommands: its built-in help and version flags, its texts, and one run.
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "cli/cli.h"

namespace dramlet::cli {
Command::Command(std::string name, std::string shortDescription, std::string version)
    : name_(std::move(name)), short_(std::move(shortDescription)), version_(std::move(version)) {}

// Added on first use rather than in the constructor, so letters the program has given its own
// flags by then win: if "h" is taken, help has only its long form. The guard matters because
// UsageText and Execute both call this, and FlagSet::add asserts that names are unique.
void Command::addBuiltinFlags() {
  if (builtinsAdded_) return;
  builtinsAdded_ = true;
  Flag& help = flags_.Bool("help", &help_, false, "help for " + name_);
  if (flags_.LookupShort('h') == nullptr) help.Short('h');
  if (version_.empty()) return;
  Flag& version = flags_.Bool("version", &showVersion_, false, "version for " + name_);
  if (flags_.LookupShort('v') == nullptr) version.Short('v');
}

std::string Command::HelpText() {
  std::string out;
  if (const std::string_view description = text::TrimRightSpace(short_); !description.empty()) {
    out.append(description);
    out += "\n\n";
  }
  return out + UsageText();
}

std::string Command::UsageText() {
  addBuiltinFlags();
  std::string out = "Usage:\n  " + name_;
  if (flags_.HasVisible()) {
    out += " [flags]\n\nFlags:\n" + flags_.Usages();
  }
  return out + "\n";
}

std::string Command::VersionText() const { return name_ + " version " + version_ + "\n"; }

Outcome Command::Execute(std::span<const std::string> args) {
  addBuiltinFlags();
  // Parse only writes the flags it meets, so without this reset a --help from an earlier run would
  // still count.
  help_ = false;
  showVersion_ = false;

  auto fail = [this](const Error& e) {
    return Outcome{1, "", "Error: " + e.Text() + "\n" + UsageText() + "\n"};
  };

  Result<std::vector<std::string>> positional = flags_.Parse(args);
  if (!positional) return fail(positional.error());
  // Tested only after the whole line has parsed, so "--help --bogus" is an error. Help wins over
  // version, and neither runs the action.
  if (help_) return Outcome{0, HelpText(), ""};
  if (showVersion_) return Outcome{0, VersionText(), ""};
  if (action_) {
    if (Status st = action_(*positional); !st) return fail(st.error());
  }
  return Outcome{};
}

}  // namespace dramlet::cli
