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

// The program: makes the process-wide settings, builds the root command and the one options
// record, and runs the command over argv[1..argc-1]. Prints what the command line answers and
// returns the exit status: 0 after --help, --version or a session that ran; 1 after a refused
// flag or a failed start-up (then with the error line and the usage text on standard error);
// a replay's own status after --replay.
int Execute(int argc, char** argv);

// The same without the process-wide settings, over the arguments after the program's name.
int Run(std::span<const std::string> args);

// The run action (the start-up sequence) over the options the command line filled in. With
// --replay, no session: the replay runs instead, and its exit status (0 all same, 1 some
// differ or failed, 2 the recording cannot be read) goes to `exitStatus` when given.
Status runRootCommand(options::GlobalOptions& globalOptions, int* exitStatus = nullptr);

}  // namespace dramlet::cmd
