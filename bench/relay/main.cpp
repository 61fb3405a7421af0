/*
 * Turns the command line into one run of a mode: main takes the mode name, parses the remaining
 * arguments against that mode's own set of option names and passes them to the matching Run
 * function, whose return value becomes the exit status. The other functions serve the modes
 * themselves, from reading common load settings to building the JSON line. A Report collects its
 * extra pairs as finished JSON text, so FormatReport can join them without quoting. FormatReport
 * sorts the latencies before it calls Quantile, which indexes straight into the vector and depends
 * on that order.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "relay/load.h"

namespace dramlet::bench {

namespace {

// Printed for --help, -h and a missing mode. The option names are kept by hand in step with the
// sets given to Args::Parse, and the defaults with those in readPlan, RunRelay and
// ReadLoadSettings, so a changed option must be changed in both places.
constexpr const char* kHelp = R"(Usage: dramlet-load MODE [options]

relay: plays the simulator on wss://127.0.0.1:PORT (a throwaway CA); when the client opens
/v1/simulator/<token>/clientconnections it keeps --c activities outstanding until --n are
answered (or --seconds have passed), checks every answer, closes with 1000 and prints
{"mode":"relay","c":..,"n":..,"seconds":..,"per_second":..,"p50_us":..,"p99_us":..,"errors":..}.
  --resource-port N   port named in the requests (required)
  --path P            path named in the requests (default /)
  --c N --n N         outstanding activities (default 1) and activities in all (default
                      1000; 0 with --seconds: no count limit)
  --seconds S         stop issuing new activities after S seconds
  --slow-every K --slow-port N --slow-path P
                      every K-th activity goes to this port and path instead (status 200)
  --fail-every K --fail-port N
                      every K-th activity names a port nothing listens on (status 500)
  --big-every K --big-bytes B
                      every K-th request message is padded to B bytes
  --rate R            send at most R activities a second
  --ping-ms MS        ping the client every MS milliseconds
  --idle-ms MS        wait MS after the client connected before the load starts
  --linger-ms MS      wait MS after the last answer before closing
  --ready-file PATH   write "PORT\nCA-FILE\n" to PATH once listening
  --events PATH       append "EVENT UNIX-MICROSECONDS" lines: connected, load-start,
                      session-ended (the client's side ended it first), load-done
  --ca-dir DIR        where the throwaway CA goes (default: a new temporary directory)
  --accept-timeout-s S  give up when no client opened a session within S (default 60)
  --timeout-s S       give up on activities still outstanding after S (default 600)
The fault soak (see relay/faults.h for the kinds and their shares):
  --faults-seed S     choose each activity's local answer from seed S and check the status
                      and body of every answer against it; the plain ones go to
                      --resource-port, the others to --fault-port (the sample resource), the
                      refused ones to a port the tool holds bound without listening
  --fault-port N      the sample resource's port
  --burst N           send N activities at once, again --burst-gap-ms (default 2000) after
                      only hanging activities are left, until --seconds have passed; then wait
                      for every answer
  --read-pause-ms MS  stop reading for MS from the start of each burst
  --rcvbuf BYTES      the receive buffer of the session's socket (default: the system's,
                      which grows); a small one makes the client's answers wait sooner
  --client-timeout-s S  the client's overall limit: a hang's 500 comes no sooner (default 60)
  --watch-pid-file PATH  the client's pid: its RSS and descriptors are sampled at the start,
                      after each burst's gap and at the end
  --await-close-s S   at the end, wait up to S for the client to close the session instead of
                      closing it (an error when it does not)

direct: the limit: the same POSTs sent to 127.0.0.1:--port, each on a new TCP connection,
--c at a time, --n in all; prints the same line with "mode":"direct".
  --port N --path P --c N --n N --timeout-s S

floor: the least work that carries the client's exchanges: bare non-blocking sockets and
epoll, per activity a new connection to 127.0.0.1:--port, one send of the request bytes the
client sends for the relay's activity (POST, the client's header fields, body {"n":i}), reads
to the end of the answer (Content-Length), a close; --c at a time, --n in all. Prints the same
line with "mode":"floor", the process's own CPU time ("cpu_s", "user_s", "system_s",
"cpu_us_per_activity") and "epoll_waits_per_activity".
  --port N --path P --c N --n N --timeout-s S

tls-probe: --n TCP connections with a TLS handshake each (verified against --ca, or
SSL_CERT_FILE) to 127.0.0.1:--port, one after another; prints the handshake times.
)";

// The relay's options: its load, then the fault soak's.
std::set<std::string> relayOptions() {
  // The names Args::Parse accepts for relay. readPlan looks most of them up; ca-dir,
  // accept-timeout-s, rcvbuf, events and ready-file are read in RunRelay instead.
  std::set<std::string> names = {"resource-port", "path",       "c",         "n",
                                 "seconds",       "slow-every", "slow-port", "slow-path",
                                 "fail-every",    "fail-port",  "big-every", "big-bytes",
                                 "rate",          "ping-ms",    "idle-ms",   "linger-ms",
                                 "ready-file",    "events",     "ca-dir",    "accept-timeout-s",
                                 "timeout-s"};
  names.insert({"faults-seed", "fault-port", "burst", "burst-gap-ms", "read-pause-ms",
                "client-timeout-s", "watch-pid-file", "await-close-s", "rcvbuf"});
  return names;
}

// A mistake in the command line earns the pointer to --help, which FailWith leaves out. Returning
// 2 lets main report and leave in a single return statement.
int fail(const std::string& text) {
  std::cerr << "dramlet-load: " << text << "\nTry --help.\n";
  return 2;
}

}  // namespace

int FailWith(const std::string& text) {
  std::cerr << "dramlet-load: " << text << "\n";
  return 2;
}

// The default port of -1 lies outside the accepted 1 to 65535, so a negative value after the loop
// means that --port was not given. The loop must come before any dereference, and it reports the
// first bad option in the order port, c, n, timeout-s.
Result<LoadSettings> ReadLoadSettings(const tools::Args& args, int64_t maxC) {
  auto port = args.Number("port", -1, 1, 65535);
  auto c = args.Number("c", 1, 1, maxC);
  auto n = args.Number("n", 1000, 1, int64_t{1} << 40);
  auto timeout = args.Number("timeout-s", 600, 1, int64_t{7} * 24 * 3600);
  for (const auto* v : {&port, &c, &n, &timeout}) {
    if (!*v) return v->error();
  }
  if (*port < 0) return Error("--port is required");
  return LoadSettings{*port, *c, *n, *timeout};
}

namespace {

// JSON has no notation for infinity or NaN, so these become null, as does a number too long for
// the buffer. to_chars ignores the locale, so the separator is a point everywhere: 2.5 with 3
// decimals gives 2.500.
std::string formatDouble(double value, int decimals) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "null";
  return std::string(buf, end);
}

}  // namespace

void Report::AddNumber(std::string key, double value) {
  extra.emplace_back(std::move(key), formatDouble(value, 3));
}

void Report::AddText(std::string key, const std::string& value) {
  std::string quoted = "\"";
  // A quote or backslash gets a backslash in front, while a control character such as a newline
  // becomes a space, which keeps the report on one line. The comparison is made unsigned so that
  // bytes from 0x80 up pass unchanged; as signed chars they would be negative and count as below
  // 0x20.
  for (char ch : value) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    if (static_cast<unsigned char>(ch) < 0x20) {
      quoted += ' ';
      continue;
    }
    quoted += ch;
  }
  quoted += '"';
  extra.emplace_back(std::move(key), std::move(quoted));
}

int64_t Quantile(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  // Ranks count from 1. With 10 values, q 0.5 gives rank 5, which is index 4, and q 0.99 gives
  // 9.9, rounded up to 10, the largest value. The clamp keeps a rank of 0, or one pushed past the
  // size by rounding, inside the vector.
  auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int64_t UnixMicros() {
  // The steady clock used for latencies has no epoch that other processes could rely on, so the
  // wall clock is read here. It can jump when the system time is set, which makes it unfit for
  // durations.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatReport(Report& r) {
  std::sort(r.latencyNs.begin(), r.latencyNs.end());
  // The relay reports zero seconds when nothing was answered; the rate is then 0 instead of a
  // division by zero.
  double perSecond = r.seconds > 0 ? static_cast<double>(r.n) / r.seconds : 0;
  // The mode goes between quotes unescaped, so it has to be a plain word. Latencies are divided by
  // 1000 to print nanoseconds as microseconds: 1234567 ns becomes 1234.6.
  std::string line = "{\"mode\":\"" + r.mode + "\",\"c\":" + std::to_string(r.c) +
                     ",\"n\":" + std::to_string(r.n) +
                     ",\"seconds\":" + formatDouble(r.seconds, 3) +
                     ",\"per_second\":" + formatDouble(perSecond, 1) +
                     ",\"p50_us\":" + formatDouble(Quantile(r.latencyNs, 0.5) / 1e3, 1) +
                     ",\"p99_us\":" + formatDouble(Quantile(r.latencyNs, 0.99) / 1e3, 1) +
                     ",\"errors\":" + std::to_string(r.errors);
  for (const auto& [key, value] : r.extra) line += ",\"" + key + "\":" + value;
  line += "}";
  return line;
}

}  // namespace dramlet::bench

int main(int argc, char** argv) {
  using dramlet::tools::Args;
  // With argc 1, argv[1] is a null pointer, which a string_view cannot be built from, so the count
  // is tested first. Help that was asked for ends with 0, a bare command with 2.
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::cout << dramlet::bench::kHelp;
    return argc < 2 ? 2 : 0;
  }
  std::string_view mode = argv[1];
  std::span<char*> rest(argv + 2, argc - 2);
  if (mode == "relay") {
    auto args = Args::Parse(rest, dramlet::bench::relayOptions(), {});
    if (!args) return dramlet::bench::fail(args.error().Text());
    return dramlet::bench::RunRelay(*args);
  }
  if (mode == "direct") {
    auto args = Args::Parse(rest, {"port", "path", "c", "n", "timeout-s"}, {});
    if (!args) return dramlet::bench::fail(args.error().Text());
    return dramlet::bench::RunDirect(*args);
  }
  if (mode == "floor") {
    auto args = Args::Parse(rest, {"port", "path", "c", "n", "timeout-s"}, {});
    if (!args) return dramlet::bench::fail(args.error().Text());
    return dramlet::bench::RunFloor(*args);
  }
  if (mode == "tls-probe") {
    auto args = Args::Parse(rest, {"port", "ca", "n"}, {});
    if (!args) return dramlet::bench::fail(args.error().Text());
    return dramlet::bench::RunTlsProbe(*args);
  }
  return dramlet::bench::fail("unknown mode: " + std::string(mode));
}
