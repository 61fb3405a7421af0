// dramlet-load: the load tool of the whole-program benchmarks. It is independent of the
// client's code (Beast on both sides) so that it measures the client from the outside.
//
//   relay      plays the simulator over wss on 127.0.0.1 and keeps C activities outstanding,
//              or sends bursts of activities with faulty local answers (relay/faults.h)
//   direct     sends the same POSTs straight to the local resource, one new connection each
//   floor      the same exchanges as the client makes them, on bare non-blocking sockets and
//              epoll: the least CPU an activity's exchange can cost, for the CPU comparison
//   tls-probe  times bare TCP + TLS handshakes to a server, for the connect-time comparison
//
// Every mode prints one JSON line on stdout with its figures and returns 0 when nothing went
// wrong, 1 when some activity failed its check (the line is printed all the same), 2 on a bad
// command line or a set-up failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/tool_args.h"

namespace dramlet::bench {

using Clock = std::chrono::steady_clock;

// One JSON line of figures. The first fields are common to every mode; `extra` holds more
// "key":value pairs, each value already JSON.
struct Report {
  std::string mode;
  int64_t c = 0;
  int64_t n = 0;  // activities completed (answered or failed)
  double seconds = 0;
  std::vector<int64_t> latencyNs;
  int64_t errors = 0;
  std::vector<std::pair<std::string, std::string>> extra;

  void Add(std::string key, int64_t value) {
    extra.emplace_back(std::move(key), std::to_string(value));
  }
  void AddNumber(std::string key, double value);
  void AddText(std::string key, const std::string& value);
};

// {"mode":..,"c":..,"n":..,"seconds":..,"per_second":..,"p50_us":..,"p99_us":..,"errors":..,...}
// Sorts report.latencyNs.
std::string FormatReport(Report& report);

// The value at quantile `q` (0 < q <= 1) of sorted `values`, by nearest rank; 0 when empty.
int64_t Quantile(const std::vector<int64_t>& sorted, double q);

// Microseconds since the Unix epoch, for events matched against other processes' clocks.
int64_t UnixMicros();

// "dramlet-load: TEXT" on standard error; returns 2, the status of a set-up failure.
int FailWith(const std::string& text);

// What the modes that keep C activities going take: --port (required), --c (1 to `maxC`),
// --n and --timeout-s.
struct LoadSettings {
  int64_t port = 0;
  int64_t c = 1;
  int64_t n = 1000;
  int64_t timeoutSeconds = 600;
};
Result<LoadSettings> ReadLoadSettings(const tools::Args& args, int64_t maxC);

int RunRelay(const tools::Args& args);
int RunDirect(const tools::Args& args);
int RunFloor(const tools::Args& args);
int RunTlsProbe(const tools::Args& args);

}  // namespace dramlet::bench
