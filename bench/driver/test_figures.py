"""The default run's summary from canned runs: the figures, their verdicts, the table and the
results' shape."""

import unittest

from driver import callgrind
from driver import figures
from driver import syscalls

CLK_TCK = 100


def relay_run(tag, n, per_second, errors=0, cpu_ticks=(100, 200), idle_rss="5120", hwm="9000",
              p50=300.0, p99=900.0, start=1_000_000, opened=1_012_000, accepted=1_003_000,
              idle_anon="2048"):
    return {"tag": tag,
            "relay": {"mode": "relay", "c": 16, "n": n, "seconds": 1.0, "per_second": per_second,
                      "p50_us": p50, "p99_us": p99, "errors": errors,
                      "ws_open_unix_us": opened, "tcp_accept_unix_us": accepted},
            "probe": {"p50_us": 9000.0, "first_us": 15000.0},
            "idle_rss_kb": idle_rss, "idle_anon_kb": idle_anon,
            "cpu_ticks_start": str(cpu_ticks[0]),
            "cpu_ticks_end": str(cpu_ticks[1]), "user_ticks_start": "50", "user_ticks_end": "110",
            "hwm_kb": hwm, "alive_at_done": "", "exit": "0", "start_unix_us": start}


def canned(c=16, n=10000, relay_rate=9500.0, direct_rate=10000.0, relay_errors=0,
           floor_cpu=70.0, cpu_ticks=(100, 200), idle_rss="5120", baseline=False,
           idle_anon="2048"):
    """One run at concurrency C: the limit, the floor on both sides, the client (and the
    baseline, the same)."""
    records = {}

    def add(r):
        records[r["tag"]] = r
    add({"tag": f"direct-c{c}-r1",
         "direct": {"mode": "direct", "n": n, "per_second": direct_rate, "p50_us": 200.0,
                    "p99_us": 500.0, "errors": 0}})
    for tag in (f"floor-c{c}-r1", f"floor-c{c}-r1b"):
        add({"tag": tag, "floor": {"mode": "floor", "n": n, "errors": 0,
                                   "cpu_us_per_activity": floor_cpu, "user_s": 0.2}})
    for prefix in ("", "base-") if baseline else ("",):
        add(relay_run(f"{prefix}relay-c{c}-r1", n, relay_rate, relay_errors, cpu_ticks, idle_rss,
                      idle_anon=idle_anon))
    return records


def summarise(records, counts=None, micro=(), baseline="", plan=(), instructions=None,
              callgrind_plan=()):
    return figures.summarise(records, counts or {}, list(micro), client="build/release/dramlet",
                             baseline=baseline, plan=list(plan), tool="perf", clk_tck=CLK_TCK,
                             instructions=instructions, callgrind_plan=callgrind_plan)


def with_callgrind(records, totals, errors=0, prefixes=("",)):
    """Adds the two callgrind runs (200 and 1200 activities) of each client with their totals;
    returns the instruction counts by tag."""
    instructions = {}
    for prefix in prefixes:
        for n, total in zip((200, 1200), totals):
            tag = f"{prefix}cg-c16-n{n}-r1"
            records[tag] = {"tag": tag, "relay": {"n": n, "errors": errors}}
            instructions[tag] = total
    return instructions


class VerdictTest(unittest.TestCase):
    def test_throughput_and_cpu_verdicts(self):
        # CPU: (200 - 100) ticks / 100 per s / 10000 activities = 100 us; the floor 70 us.
        cases = [
            ("within both targets", dict(), "ratio 0.95, 9500/s, 0 errors  PASS",
             "100.0 us (user 60), 1.43 x floor  MISS"),
            ("throughput under 0.9", dict(relay_rate=8900.0), "ratio 0.89, 8900/s, 0 errors  MISS",
             None),
            ("errors fail throughput", dict(relay_errors=3), "ratio 0.95, 9500/s, 3 errors  MISS",
             None),
            ("CPU at 1.4 x floor", dict(cpu_ticks=(100, 198)), None,
             "98.0 us (user 60), 1.40 x floor  PASS"),
            ("C=1 has no verdict", dict(c=1, n=1000, cpu_ticks=(0, 10)),
             "ratio 0.95, 9500/s, 0 errors", "100.0 us (user 600), 1.43 x floor"),
            ("C=1000 has no verdict", dict(c=1000), "ratio 0.95, 9500/s, 0 errors",
             "100.0 us (user 60), 1.43 x floor"),
            ("no floor", dict(floor_cpu=None), None, "100.0 us (user 60), n/a"),
        ]
        for name, kwargs, throughput, cpu in cases:
            with self.subTest(name):
                c = kwargs.get("c", 16)
                _, lines = summarise(canned(**kwargs))
                if throughput is not None:
                    row = next(l for l in lines if l.startswith(f"throughput C={c} "))
                    self.assertTrue(row.endswith(throughput), row)
                if cpu is not None:
                    row = next(l for l in lines if l.startswith(f"CPU per activity C={c} "))
                    self.assertTrue(row.endswith(cpu), row)

    def test_idle_memory_and_connect(self):
        cases = [("8 MB is within", dict(idle_rss="8192"), "idle RSS", "8.0 MB  PASS"),
                 ("over 8 MB", dict(idle_rss="8193"), "idle RSS", "8.0 MB  MISS"),
                 ("not sampled", dict(idle_rss=""), "idle RSS", "n/a"),
                 ("3 MB private is within", dict(idle_anon="3072"), "idle private",
                  "3.00 MB  PASS"),
                 ("over 3 MB private", dict(idle_anon="3073"), "idle private", "3.00 MB  MISS"),
                 ("private not sampled", dict(idle_anon=""), "idle private", "n/a")]
        for name, kwargs, figure, want in cases:
            with self.subTest(name):
                _, lines = summarise(canned(**kwargs))
                row = next(l for l in lines if l.startswith(figure))
                self.assertTrue(row.endswith(want), row)
        # Session open after exec, TLS alone 9 ms: within 8 ms of it or not.
        for name, opened, want in [
                ("3 ms more", 1_012_000,
                 "12.00 ms (TCP at 3.0), TLS alone 9.00 ms, +3.00 ms  PASS"),
                ("8 ms more", 1_017_000,
                 "17.00 ms (TCP at 3.0), TLS alone 9.00 ms, +8.00 ms  PASS"),
                ("9 ms more", 1_018_000,
                 "18.00 ms (TCP at 3.0), TLS alone 9.00 ms, +9.00 ms  MISS")]:
            with self.subTest(name):
                records = canned()
                records["relay-c16-r1"]["relay"]["ws_open_unix_us"] = opened
                _, lines = summarise(records)
                row = next(l for l in lines if l.startswith("exec to session open"))
                self.assertTrue(row.endswith(want), row)

    def test_added_latency_at_c1(self):
        records = canned(c=1, n=1000)
        _, lines = summarise(records)
        row = next(l for l in lines if l.startswith("added latency C=1"))
        self.assertTrue(row.endswith("p50 +100 us, p99 +400 us  PASS"), row)
        records["relay-c1-r1"]["relay"]["p50_us"] = 350.0
        _, lines = summarise(records)
        row = next(l for l in lines if l.startswith("added latency C=1"))
        self.assertTrue(row.endswith("p50 +150 us, p99 +400 us  MISS"), row)

    def test_peak_rss_of_slow_runs(self):
        cases = [
            ("10,000 within 40 MB", 10000, "40960", 10000, 0, "40.0 MB, 10000 answered, 0 errors,"
             " 1.0 s  PASS"),
            ("10,000 over 40 MB", 10000, "40961", 10000, 0, "  MISS"),
            ("10,000 not all answered", 10000, "1024", 9999, 0, "  MISS"),
            ("10,000 with errors", 10000, "1024", 10000, 1, "  MISS"),
            ("1,000 has no verdict", 1000, "1024", 1000, 0, "1.0 MB, 1000 answered, 0 errors, "
             "1.0 s"),
        ]
        for name, k, hwm, answered, errors, want in cases:
            with self.subTest(name):
                records = canned()
                r = relay_run(f"slow-{k}-r1", answered, 100.0, errors, hwm=hwm)
                records[r["tag"]] = r
                results, lines = summarise(records)
                row = next(l for l in lines if l.startswith(f"peak RSS, {k:,} slow"))
                self.assertTrue(row.endswith(want), row)
                self.assertTrue(results["figures"]["peak_rss"][k]["ran"])
                other = 1000 if k == 10000 else 10000
                self.assertFalse(results["figures"]["peak_rss"][other]["ran"])
                self.assertFalse(any(l.startswith(f"peak RSS, {other:,}") for l in lines))


class InstructionsTest(unittest.TestCase):
    def test_totals_from_callgrind(self):
        cases = [("totals line", "events: Ir\nsummary: 123\ntotals: 123456\n", 123),
                 ("totals alone", "events: Ir\ntotals: 98765\n", 98765),
                 ("cut short", "events: Ir\nfn=main\n", None),
                 ("no file", None, None)]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(callgrind.total(text), want)

    def test_per_activity_and_verdict(self):
        # 1,000 activities between the runs: (totals difference) / 1000.
        cases = [
            ("within 40 k", (50_000_000, 90_000_000), 0, "40.0 k  PASS"),
            ("over 40 k", (50_000_000, 90_001_000), 0, "40.0 k  MISS"),
            ("a run with errors", (50_000_000, 90_000_000), 1, "n/a"),
            ("a run not counted", (50_000_000, None), 0, "n/a"),
        ]
        for name, totals, errors, want in cases:
            with self.subTest(name):
                records = canned()
                counted = with_callgrind(records, totals, errors)
                results, lines = summarise(records, instructions=counted,
                                           callgrind_plan=(200, 1200))
                row = next(l for l in lines if l.startswith("instructions per activity C=16 "
                                                            "(callgrind, N=200 and 1200)"))
                self.assertTrue(row.endswith(want), row)
        _, lines = summarise(canned())
        self.assertFalse(any(l.startswith("instructions per activity") for l in lines))


class SystemCallsTest(unittest.TestCase):
    PERF = ("# started on Thu\n\n"
            "{all},,raw_syscalls:sys_enter,100,100.00,,\n"
            "{read},,syscalls:sys_enter_read,100,100.00,,\n"
            "{write},,syscalls:sys_enter_write,100,100.00,,\n"
            "0,,syscalls:sys_enter_openat,100,100.00,,\n")
    STRACE = ("% time     seconds  usecs/call     calls    errors syscall\n"
              "------ ----------- ----------- --------- --------- ----------------\n"
              " 50.00    0.000100           1       {read}           read\n"
              " 40.00    0.000080           1       {write}         1 write\n"
              "100.00    0.000180           1       {total}         1 total\n")

    def test_counts_from_either_tool(self):
        cases = [
            ("perf: the named ones and the rest",
             self.PERF.format(all=120, read=70, write=30),
             {"read": 70, "write": 30, "(other)": 20}),
            ("strace: the total line left out",
             self.STRACE.format(read=70, write=30, total=100), {"read": 70, "write": 30}),
            ("nothing counted", "", None),
            ("no file", None, None),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(syscalls.counts(text), want)

    def test_per_activity_takes_off_start_and_end(self):
        one = {"read": 10, "write": 5, "execve": 1}
        many = {"read": 10 + 2 * 999, "write": 5 + 999, "execve": 1}
        got = syscalls.per_activity(one, many, 1000)
        self.assertEqual(got["per_activity"], 3.0)
        self.assertEqual(list(got["by_name"].items()), [("read", 2.0), ("write", 1.0)])
        self.assertEqual(got["start_and_end"], 16)
        self.assertIsNone(syscalls.per_activity(None, many, 1000))

    def test_rows_and_lines(self):
        records = canned()
        counts = {}
        for prefix in ("floor-", ""):
            for c, n in ((1, 1), (16, 4000)):
                tag = f"{prefix}sys-c{c}-n{n}-r1"
                kind = "floor" if prefix else "relay"
                records[tag] = {"tag": tag, kind: {"n": n, "errors": 0}}
                per = 6 if prefix else 11
                counts[tag] = {"read": 100 + (per // 2) * (n - 1),
                               "write": 50 + (per - per // 2) * (n - 1)}
        results, lines = summarise(records, counts, plan=[(16, 4000)])
        row = next(l for l in lines if l.startswith("system calls per activity C=16, N=4000"))
        self.assertIn("(floor 6.00)", row)
        self.assertTrue(row.endswith("11.00  PASS"), row)
        self.assertIn("system calls per activity C=16, floor: read 3.00, write 3.00", lines)
        self.assertIn("system calls per activity C=16, new: write 6.00, read 5.00", lines)
        self.assertEqual(results["figures"]["floor_syscalls"][16]["per_activity"], 6.0)

        # A counted run that did not answer everything gives no figure.
        records["sys-c16-n4000-r1"]["relay"]["errors"] = 1
        results, lines = summarise(records, counts, plan=[(16, 4000)])
        row = next(l for l in lines if l.startswith("system calls per activity C=16, N=4000"))
        self.assertTrue(row.endswith("n/a"), row)
        self.assertIsNone(results["figures"]["syscalls"][16])


class TableTest(unittest.TestCase):
    def test_layout_with_a_baseline(self):
        records = canned(baseline=True)
        counted = with_callgrind(records, (50_000_000, 150_000_000), prefixes=("", "base-"))
        counted["cg-c16-n1200-r1"] = 80_000_000
        results, lines = summarise(records, baseline="old/dramlet", instructions=counted,
                                   callgrind_plan=(200, 1200))
        self.assertEqual(lines, [
            "figure                                                      target              "
            "new                                                       "
            "baseline",
            "throughput C=16 (direct 10000/s)                            >= 0.90, no errors  "
            "ratio 0.95, 9500/s, 0 errors  PASS                        "
            "ratio 0.95, 9500/s, 0 errors  PASS",
            "CPU per activity C=16 (floor 70.0 us, user 20.0)            <= 1.4 x floor      "
            "100.0 us (user 60), 1.43 x floor  MISS                    "
            "100.0 us (user 60), 1.43 x floor  MISS",
            "user-space CPU per activity C=16 (floor 20.0 us)            <= 18 us            "
            "60.0 us  MISS                                             "
            "60.0 us  MISS",
            "instructions per activity C=16 (callgrind, N=200 and 1200)  <= 40 k             "
            "30.0 k  PASS                                              "
            "100.0 k  MISS",
            "idle RSS after connecting                                   <= 8 MB             "
            "5.0 MB  PASS                                              "
            "5.0 MB  PASS",
            "idle private (anonymous) memory after connecting            <= 3 MB             "
            "2.00 MB  PASS                                             "
            "2.00 MB  PASS",
            "exec to session open vs bare TLS                            within 8 ms         "
            "12.00 ms (TCP at 3.0), TLS alone 9.00 ms, +3.00 ms  PASS  "
            "12.00 ms (TCP at 3.0), TLS alone 9.00 ms, +3.00 ms  PASS",
        ])
        self.assertEqual(results["clients"], {"new": "build/release/dramlet",
                                              "baseline": "old/dramlet"})
        self.assertEqual(results["baseline_figures"]["throughput"][16]["ratio"], 0.95)

    def test_results_shape(self):
        micro = [{"name": "json_bench", "json": {"context": {}, "benchmarks": [
                     {"name": "Parse/64", "run_name": "Parse/64", "real_time": 1.5,
                      "iterations": 10, "threads": 1}]}},
                 {"name": "scale_bench", "text": "  10000 sessions: 3.2 s\n"}]
        results, lines = summarise(canned(), micro=micro)
        self.assertEqual(list(results), ["mode", "figures", "runs", "clients", "syscall_tool",
                                         "micro"])
        self.assertEqual(list(results["figures"]), [
            "throughput", "cpu_us_per_activity", "syscalls", "instructions", "added_latency_c1",
            "idle_rss_kb", "idle_anon_kb", "peak_rss", "connect", "floor_cpu_us_per_activity",
            "floor_syscalls"])
        self.assertEqual(list(results["runs"]), ["shared", "new"])
        self.assertEqual(list(results["runs"]["shared"]["c16"]),
                         ["direct", "floor", "direct_per_second", "floor_cpu_us"])
        self.assertEqual([r["tag"] for r in results["runs"]["shared"]["c16"]["floor"]],
                         ["floor-c16-r1", "floor-c16-r1b"])
        self.assertEqual(list(results["runs"]["new"]), ["c16", "slow-1000", "slow-10000"])
        self.assertEqual(results["figures"]["throughput"][16]["ratio"], 0.95)
        self.assertEqual(results["micro"], {
            "json_bench": [{"name": "Parse/64", "real_time": 1.5, "iterations": 10}],
            "scale_bench": {"output": "10000 sessions: 3.2 s"}})
        self.assertEqual(lines[-2:], ["micro-benchmarks json_bench: 1 figures folded in",
                                      "scale_bench: 10000 sessions: 3.2 s"])


if __name__ == "__main__":
    unittest.main()
