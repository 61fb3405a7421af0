"""The soaks' and the inspector's summaries from canned runs: their verdicts and exit."""

import os
import tempfile
import unittest

from driver import faults
from driver import inspector
from driver import soak


def samples(seconds, rss, fds=20, late_rss=None):
    """One sample a second; from half-way on, RSS LATE_RSS when given."""
    return [(float(t), late_rss if late_rss is not None and t >= seconds / 2 else rss, fds, 9000)
            for t in range(seconds)]


class SoakTest(unittest.TestCase):
    RECORDS = {"soak-r1": {"tag": "soak-r1", "relay": {
        "n": 12000, "errors": 0, "slow": 1700, "failing": 1090, "big": 24, "pings": 60,
        "pongs": 60}}}

    def test_flat_or_growing(self):
        cases = [
            ("flat", samples(120, 8000), "PASS", "PASS"),
            # Windows of 30 s: the last window's peak may be 5 % (at least 1 MB) over the first's.
            ("within 1 MB", samples(120, 8000, late_rss=9024), "PASS", "PASS"),
            ("growing", samples(120, 8000, late_rss=9025), "MISS", "PASS"),
            ("descriptors growing", [(t, 8000, 20 if t < 60 else 25, 0) for t, *_ in
                                     samples(120, 8000)], "PASS", "MISS"),
        ]
        for name, rows, rss, fds in cases:
            with self.subTest(name):
                results, lines = soak.summarise(self.RECORDS, rows)
                self.assertEqual(lines[0], "soak: 119 s, 12000 activities (1700 slow, 1090 "
                                 "failing, 24 near the read limit), 60 pings / 60 pongs, "
                                 "errors 0  PASS")
                self.assertTrue(lines[1].endswith("(flat: within 5 % or 1 MB)  " + rss), lines)
                self.assertTrue(lines[2].endswith("(flat: within 4)  " + fds), lines)
                self.assertEqual(results["figures"]["soak"]["window_s"], 29.75)

    def test_too_short_and_failed(self):
        records = {"soak-r1": {"tag": "soak-r1", "relay": {"mode": "relay", "errors": -1}}}
        results, lines = soak.summarise(records, samples(20, 8000))
        self.assertEqual(lines, [
            "soak: 19 s, 0 activities (0 slow, 0 failing, 0 near the read limit), 0 pings / 0 "
            "pongs, errors -1  MISS",
            "soak: too short for a verdict on RSS and descriptors (needs 3 windows)"])
        self.assertIsNone(results["figures"]["soak"]["rss_flat"])

    def test_samples_from_csv(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "soak.csv")
            with open(path, "w") as f:
                f.write(soak.CSV_HEAD + "0.020,5000,12,\n1.021,,12,5100\n2.030,5200,13,5300\n")
            self.assertEqual(soak.read_samples(path),
                             [(0.02, 5000, 12, 0), (2.03, 5200, 13, 5300)])


def fault_run(bursts, idle_end, alive="yes", exit_status="0", end="close 1000", errors=0):
    relay = {"n": 3000, "issued": 3000, "errors": errors, "seconds": 40.0,
             "faults": {"plain": 2000, "hang": 1000}, "wrong_by_fault": {"plain": 0},
             "pings": 40, "pongs": 40, "read_pause_backlog_bytes": [262144, 131072],
             "answer_bytes": 3 * 2**20, "session_end": end,
             "idle_start": {"rss_kb": 8192, "fds": 12, "hwm_kb": 9000}, "idle_end": idle_end,
             "errors_first": [], "burst_samples": bursts}
    return {"soak-r1": {"tag": "soak-r1", "relay": relay, "hwm_kb": "60000",
                        "alive_at_done": alive, "exit": exit_status}}


def burst(i, rss, fds=12, hangs=0):
    return [i * 5000, 1000, 2000, hangs, rss, fds]


class FaultSoakTest(unittest.TestCase):
    def test_verdicts(self):
        good = [burst(i, 8192 + 4096) for i in range(3)]
        end = {"rss_kb": 9000, "fds": 12, "hwm_kb": 50000}
        cases = [
            # name, records, sanitized, crash lines, (answers, life, bursts, level)
            ("clean", fault_run(good, end), False, [], (True, True, True, True)),
            ("an error", fault_run(good, end, errors=1), False, [], (False, True, True, True)),
            ("its session ended first", fault_run(good, end, alive="no"), False, [],
             (True, False, True, True)),
            ("exit 1 on SIGINT", fault_run(good, end, exit_status="1"), False, [],
             (True, False, True, True)),
            ("a sanitizer's report", fault_run(good, end), False, ["==1==ERROR: Address"
                                                                    "Sanitizer"],
             (True, False, True, True)),
            # A hanging activity holds one descriptor; one more is a leak.
            ("a descriptor left", fault_run([burst(0, 8192 + 4096, 14, hangs=1)] + good[1:], end),
             False, [], (True, True, False, True)),
            ("RSS over idle + 32 MB", fault_run([burst(0, 8192 + 32769)] + good[1:], end),
             False, [], (True, True, False, True)),
            ("the same under a sanitizer", fault_run([burst(0, 8192 + 32769)] + good[1:], end),
             True, [], (True, True, True, True)),
            ("more descriptors at the end", fault_run(good, dict(end, fds=13)), False, [],
             (True, True, True, False)),
            ("RSS at the end over the highest", fault_run(good, dict(end, rss_kb=12289)), False,
             [], (True, True, True, False)),
            ("two bursts: no level", fault_run(good[:2], end), False, [],
             (True, True, True, None)),
            ("no bursts", fault_run([], end), False, [], (True, True, False, None)),
        ]
        for name, records, is_sanitized, crash, want in cases:
            with self.subTest(name):
                results, lines, passed = faults.summarise(
                    records, samples(40, 8000), crash, is_sanitized, client="build/dramlet",
                    tunables="")
                verdicts = results["figures"]["soak"]["verdicts"]
                self.assertEqual((verdicts["answers"], verdicts["client_life"],
                                  verdicts["back_to_idle_after_bursts"],
                                  verdicts["idle_level_flat"]), want)
                self.assertEqual(passed, all(v is True for v in want))

    def test_lines(self):
        good = [burst(i, 8192 + 4096, 13, hangs=1) for i in range(3)]
        _, lines, passed = faults.summarise(
            fault_run(good, {"rss_kb": 9000, "fds": 12, "hwm_kb": 50000}), samples(40, 8000),
            [], False, client="build/dramlet", tunables="")
        self.assertTrue(passed)
        self.assertEqual(lines, [
            "fault soak: client build/dramlet (GLIBC_TUNABLES unset), 40 s, 3 bursts, 3000 "
            "activities, 40 pings / 40 pongs",
            "  by fault: plain 2000, hang 1000",
            "  answers: 1.0 MiB a burst on average; waiting in the load tool's socket at the end "
            "of each read pause: median 192 KiB, max 256 KiB",
            "answers: 3000 of 3000 answered, 0 errors  (each once, with its fault's status and "
            "body)  PASS",
            "client: running at the end: yes, exit 0 (after SIGINT), session end: close 1000, "
            "crash or sanitizer lines: 0  PASS",
            "after each burst: descriptors <= idle 12 + hanging activities (0 over), RSS <= idle "
            "8.0 MB + 32.0 MB (0 over, 0 held over 16.0 MB, highest 12.0 MB)  PASS",
            "idle level: descriptors 12 at the start, 12 at the end; RSS after bursts, first "
            "third median 12.0 MB, last third 12.0 MB; at the end 8.8 MB  PASS",
            "RSS: idle 8.0 MB, peak 58.6 MB, final 8.8 MB; descriptors: idle 12, max sampled 20, "
            "final 12"])

    def test_crash_lines_and_sanitizer(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "log")
            with open(log, "w") as f:
                f.write("started\nSUMMARY: AddressSanitizer: heap-use-after-free\n"
                        "a.cpp:3: runtime error: signed overflow\nterminate called after\nok\n")
            self.assertEqual(len(faults.crash_lines(log)), 3)
            self.assertEqual(faults.crash_lines(os.path.join(d, "none")), [])
            client = os.path.join(d, "client")
            for content, want in ((b"\0__asan_init\0", True), (b"\0__tsan_init", True),
                                  (b"plain", False)):
                with open(client, "wb") as f:
                    f.write(content)
                self.assertEqual(faults.sanitized(client), want)


class InspectorTest(unittest.TestCase):
    @staticmethod
    def runs(variant, *ticks, errors=0):
        return {f"{variant}-r{i}": {"tag": f"{variant}-r{i}",
                                    "relay": {"n": 1000, "errors": errors},
                                    "cpu_ticks_start": "0", "cpu_ticks_end": str(t)}
                for i, t in enumerate(ticks, 1)}

    def test_ratios_and_targets(self):
        # 100 ticks a second over 1000 activities: 10 us a tick.
        cases = [
            ("within", dict(off=(10, 10, 11), on=(10, 10, 10), page=(11, 12, 11)),
             "1.000x", "PASS", "1.100x", "PASS"),
            ("on costs 10 %", dict(off=(10,), on=(11,), page=(11,)), "1.100x", "MISS", "1.100x",
             "PASS"),
            ("no page runs", dict(off=(10,), on=(10,)), "1.000x", "PASS", "n/a", "n/a"),
        ]
        for name, variants, on, on_verdict, page, page_verdict in cases:
            with self.subTest(name):
                records = {}
                for v, ticks in variants.items():
                    records.update(self.runs(v, *ticks))
                results, lines = inspector.summarise(records, 100)
                self.assertIn(f"inspector on, no page: {on} of off (target <= 1.05)  "
                              f"{on_verdict}", lines)
                self.assertIn(f"inspector on, a page following: {page} of off (target <= 1.15)"
                              f"  {page_verdict}", lines)
                self.assertFalse(any("baseline" in l for l in lines))

    def test_runs_with_errors_left_out_and_baseline(self):
        records = self.runs("off", 10, 12)
        records.update(self.runs("on", 10))
        records.update(self.runs("page", 30, errors=2))
        records.update(self.runs("base-off", 8))
        results, lines = inspector.summarise(records, 100)
        self.assertEqual(lines, [
            "inspector base-off: CPU 80.0 us per activity (runs: 80.0)",
            "inspector off     : CPU 110.0 us per activity (runs: 100.0, 120.0)",
            "inspector on      : CPU 100.0 us per activity (runs: 100.0)",
            "inspector on, no page: 0.909x of off (target <= 1.05)  PASS",
            "inspector on, a page following: n/a of off (target <= 1.15)  n/a",
            "inspector off against the baseline: 1.375x (no change expected)"])
        self.assertEqual(list(results["runs"]["inspector"]), ["base-off", "off", "on", "page"])


if __name__ == "__main__":
    unittest.main()
