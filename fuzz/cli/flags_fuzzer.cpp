// Arguments split on NUL bytes go through a command with every flag type; each argument is also
// read as a boolean, an integer and a duration. Whatever is accepted must read back the same
// from its printed form, and every formatted duration must parse back to its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace {

using dramlet::Result;
using namespace dramlet::cli;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkValues(std::string_view s) {
  (void)ParseBool(s);

  const Result<std::int64_t> i = ParseInt(s);
  if (i.ok()) {
    const Result<std::int64_t> back = ParseInt(std::to_string(*i));
    check(back.ok() && *back == *i);
  } else {
    check(i.error().Text().starts_with("parse int: parsing "));
  }

  const Result<Duration> d = ParseDuration(s);
  if (d.ok()) {
    const Result<Duration> back = ParseDuration(FormatDuration(*d));
    check(back.ok() && *back == *d);
  } else {
    check(d.error().Text().starts_with("time: "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (size >= 8) {
    std::int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    const Result<Duration> back = ParseDuration(FormatDuration(Duration(ns)));
    check(back.ok() && back->count() == ns);
  }

  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    args.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const std::string& a : args) checkValues(a);

  bool debug = false;
  std::int64_t port = 0;
  std::string token;
  Duration ping{0};
  Command cmd("Fuzz", "Fuzz target", "1");
  cmd.Flags().Bool("debug", &debug, false, "debug").Hide();
  cmd.Flags().Int("port", &port, 0, "port");
  cmd.Flags().String("token", &token, "", "token").Short('t');
  cmd.Flags().DurationFlag("ping", &ping, Duration(5), "ping");
  bool ran = false;
  cmd.SetAction([&](std::span<const std::string>) {
    ran = true;
    return dramlet::Ok();
  });
  const Outcome o = cmd.Execute(args);
  if (o.ExitStatus == 0) {
    check(o.Stderr.empty() && (ran != !o.Stdout.empty()));
  } else {
    check(o.ExitStatus == 1 && !ran && o.Stdout.empty() && o.Stderr.starts_with("Error: ") &&
          o.Stderr.ends_with(cmd.UsageText() + "\n"));
  }
  return 0;
}
