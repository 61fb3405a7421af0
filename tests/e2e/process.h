// Runs a program as a child process for end-to-end tests: its standard input from /dev/null
// or from a given text, standard output and standard error captured, every wait bounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dramlet::e2e {

struct ProcessOptions {
  std::vector<std::string> Args;      // after the program name
  std::optional<std::string> Stdin;   // written to a pipe, then closed; /dev/null when unset
  std::vector<std::string> ExtraEnv;  // "NAME=value", added to (and overriding) the inherited
  std::chrono::milliseconds Timeout{10'000};
};

struct ProcessResult {
  int ExitStatus = -1;    // -1 when the child did not exit normally
  int Signal = 0;         // the signal that ended it, if any
  bool TimedOut = false;  // the child was killed after Timeout
  std::string Stdout;
  std::string Stderr;
  std::string SpawnError;  // non-empty when the child could not be started
};

// Starts `path` with the options and waits for it to end (at most Timeout, then SIGKILL).
ProcessResult RunProcess(const std::string& path, const ProcessOptions& options);

}  // namespace dramlet::e2e
