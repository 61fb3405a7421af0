"""The command line, the environment knobs' defaults, and the small parsers of what the bench
reads from outside (/proc, cmake's target list)."""

import unittest

from driver import build
from driver import procfs
from driver import settings


class CommandLineTest(unittest.TestCase):
    def test_modes(self):
        cases = [
            ([], ("bench", 600)),
            (["--soak"], ("soak", 600)),
            (["--soak", "30"], ("soak", 30)),
            (["--soak", "--faults"], ("soak-faults", 600)),
            (["--soak", "30", "--faults"], ("soak-faults", 30)),
            (["--inspector"], ("inspector", 600)),
            (["--local-tls"], ("local-tls", 600)),
        ]
        for argv, want in cases:
            with self.subTest(argv):
                self.assertEqual(settings.parse_mode(argv), want)

    def test_usage_errors(self):
        for argv in (["--bogus"], ["--soak", "30", "x"], ["--soak", "--faults", "30"],
                     ["--soak", "ten"], ["--inspector", "x"], ["--local-tls", "x"], ["--faults"]):
            with self.subTest(argv):
                with self.assertRaises(settings.UsageError):
                    settings.parse_mode(argv)


class EnvironmentTest(unittest.TestCase):
    def test_defaults(self):
        s = settings.read([], {})
        self.assertEqual((s.build, s.jobs, s.runs, s.n), ("build/release", "2", 3, 20000))
        self.assertEqual(s.concurrency, [1, 16, 128, 1000])
        self.assertEqual(s.slow, [1000, 10000])
        self.assertEqual(s.syscall_plan(), [(1, 2000), (16, 4000)])
        self.assertEqual(s.callgrind_plan(), (200, 1200))
        self.assertEqual(s.client, "build/release/dramlet")
        self.assertEqual(s.load, "build/release/bench/relay/dramlet-load")
        self.assertEqual((s.soak_seed, s.soak_burst, s.soak_read_pause_ms, s.soak_ping_ms,
                          s.soak_rate), ("1", "1000", "2000", "1000", "400"))
        self.assertEqual((s.exit_wait_s, s.relay_limit_s), (10, 900))
        self.assertFalse(s.skip_build or s.skip_micro)

    def test_empty_means_default_except_for_the_lists(self):
        s = settings.read([], {"BUILD_DIR": "", "RUNS": "", "CONCURRENCY": "", "SLOW": "",
                               "SYSCALLS": "", "CALLGRIND": ""})
        self.assertEqual((s.build, s.runs), ("build/release", 3))
        self.assertEqual((s.concurrency, s.slow, s.syscall_plan(), s.callgrind_plan()),
                         ([], [], [], ()))

    def test_callgrind_counts(self):
        self.assertEqual(settings.read([], {"CALLGRIND": "50 300"}).callgrind_plan(), (50, 300))
        for bad in ("100", "300 50", "0 100", "100 100", "1 2 3", "a b"):
            with self.subTest(bad):
                with self.assertRaises(settings.UsageError):
                    settings.read([], {"CALLGRIND": bad}).callgrind_plan()

    def test_set(self):
        s = settings.read(["--soak", "20"], {
            "BUILD_DIR": "build/x", "N": "500", "CONCURRENCY": "16", "DRAMLET_PREFIX":
            "perf record -g --", "CLIENT_FLAGS": "--inspect 127.0.0.1:0", "SKIP_BUILD": "1"})
        self.assertEqual(s.client, "build/x/dramlet")
        self.assertEqual((s.n, s.concurrency), (500, [16]))
        self.assertEqual(s.dramlet_prefix, ["perf", "record", "-g", "--"])
        self.assertEqual(s.client_flags, ["--inspect", "127.0.0.1:0"])
        self.assertTrue(s.skip_build)
        with self.assertRaises(settings.UsageError):
            settings.read([], {"RUNS": "three"})


class ReadersTest(unittest.TestCase):
    def test_cpu_ticks(self):
        stat = "4242 (a) b (c)) S 1 4242 4242 0 -1 4194304 100 0 0 0 {u} {s} 0 0 20 0 3 0\n"
        cases = [("plain", stat.format(u=70, s=30), False, 100),
                 ("user only", stat.format(u=70, s=30), True, 70),
                 ("cut short", "4242 (a) S 1 2", False, None)]
        for name, text, user_only, want in cases:
            with self.subTest(name):
                self.assertEqual(procfs.parse_ticks(text, user_only), want)

    def test_micro_targets(self):
        listing = ("The following are some of the valid targets for this Makefile:\n"
                   "all: phony\njson_bench: phony\nlog_bench: phony\nbench/json/all: phony\n"
                   "dramlet-load: phony\n")
        self.assertEqual(build.micro_targets(listing), ["json_bench", "log_bench"])


if __name__ == "__main__":
    unittest.main()
