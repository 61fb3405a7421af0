// The root command: the options record, the command line, the start-up sequence and the
// controller lookup. Only this layer prints the error line; everything below returns failures.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/version.h"
#include "options/options.h"

namespace dramlet::cmd {

// The version text of --version.
inline constexpr std::string_view Version = kVersion;

// The one options record of the process; flags write straight into it.
extern options::GlobalOptions globalOptions;

// Runs the root command over the process arguments. On failure the process ends with status
// 1 after the error line and the usage text; otherwise Execute returns.
void Execute();

// Execute's work with the arguments given (all after the program name); returns the exit
// status instead of ending the process. The run action is called unless a flag is refused
// or --help/--version answers.
int Run(std::span<const std::string> args);

// The run action (the start-up sequence). Ignores its arguments.
Status runRootCommand(std::span<const std::string> args);

}  // namespace dramlet::cmd
