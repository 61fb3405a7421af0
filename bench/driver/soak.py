"""The soak: mixed traffic (fast, slow and failing local answers, pings every second, a
near-limit message now and then) for a while; the client's RSS and open descriptors are sampled
every second to build/bench/soak.csv, with a verdict on whether both stay flat. Shared with the
fault soak: the client's log without its per-activity records, and the samples."""

import os
import shutil
import subprocess
import statistics

from driver import processes
from driver.report import fmt, select, verdict

CSV_HEAD = "seconds,rss_kb,fds,hwm_kb\n"


class FilteredLog:
    """The client's log without the two records of every activity (a big answer's is
    megabytes), written to PATH by a grep the client's stderr goes to."""

    def __init__(self, group, path):
        with open(path, "w") as out:
            self.grep = group.start(["grep", "-v", "-e", "\trunning activity\t", "-e",
                                     "\tactivity response\t"], stdin=subprocess.PIPE, stdout=out)
        self.path = path

    @property
    def pipe(self):
        return self.grep.stdin

    def finish(self, copy_to):
        """Waits for the log's end (the client's exit) and copies it to COPY_TO."""
        self.grep.stdin.close()
        self.grep.wait()
        shutil.copyfile(self.path, copy_to)


def read_samples(path):
    """The samples of a soak's CSV as (seconds, rss_kb, fds, hwm_kb) tuples (hwm_kb 0 when not
    sampled), skipping lines without RSS or descriptors."""
    samples = []
    with open(path) as f:
        next(f, None)
        for line in f:
            t, rss, fds, hwm = (line.strip().split(",") + [""] * 4)[:4]
            if rss and fds:
                samples.append((float(t), int(rss), int(fds), int(hwm or 0)))
    return samples


def run(settings, load, sample_port):
    s = settings
    out = s.out
    dead_port = processes.free_port()  # nothing listens there: those activities fail with 500
    csv = os.path.join(out, "soak.csv")
    with open(csv, "w") as f:
        f.write(CSV_HEAD)
    log = FilteredLog(load.group, os.path.join(load.work, "soak-dramlet.log"))
    print(f"== soak: {s.soak_seconds} s of mixed traffic; samples in {csv}", flush=True)
    load.relay("soak-r1", 32, 0,
               ["--seconds", s.soak_seconds, "--rate", s.soak_rate,
                "--resource-port", load.nginx_port, "--slow-every", 7, "--slow-port", sample_port,
                "--slow-path", "/slow/300", "--fail-every", 11, "--fail-port", dead_port,
                "--big-every", 500, "--big-bytes", 262000, "--ping-ms", 1000,
                "--timeout-s", 120],
               log=log.pipe, sample_csv=csv, limit_s=s.soak_seconds + 300)
    log.finish(os.path.join(out, "soak-dramlet.log"))
    return read_samples(csv)


def summarise(records, samples):
    """(results, summary lines) of a soak from its run's record and its samples."""
    results = {"mode": "soak", "figures": {}, "runs": {}}
    soak = select(records, "soak")
    results["runs"]["soak"] = soak
    rows = [(t, rss, fds) for t, rss, fds, _ in samples]
    total = rows[-1][0] if rows else 0
    window = min(60.0, max(10.0, total / 4))
    first = [r for r in rows if window <= r[0] < 2 * window]
    last = [r for r in rows if r[0] >= total - window]
    ok_rss = ok_fds = None
    figures = {"seconds": total, "window_s": window}
    if first and last and total >= 3 * window:
        rss_first, rss_last = max(r[1] for r in first), max(r[1] for r in last)
        fds_first = statistics.median(r[2] for r in first)
        fds_last = statistics.median(r[2] for r in last)
        # RSS: the last window's peak within 5 % (at least 1 MB) of the first's; descriptors:
        # the medians within 4 (activities in flight make single samples jump).
        ok_rss = rss_last <= rss_first + max(rss_first * 0.05, 1024)
        ok_fds = fds_last <= fds_first + 4
        figures.update({"rss_first_max_kb": rss_first, "rss_last_max_kb": rss_last,
                        "fds_first_median": fds_first, "fds_last_median": fds_last,
                        "fds_max": max(r[2] for r in rows)})
    relay = soak[0].get("relay", {}) if soak else {}
    figures["relay"] = relay
    figures["rss_flat"] = ok_rss
    figures["fds_flat"] = ok_fds
    results["figures"]["soak"] = figures
    lines = [f"soak: {fmt(total, '.0f', ' s')}, {relay.get('n', 0)} activities "
             f"({relay.get('slow', 0)} slow, {relay.get('failing', 0)} failing, "
             f"{relay.get('big', 0)} near the read limit), {relay.get('pings', 0)} pings / "
             f"{relay.get('pongs', 0)} pongs, errors {relay.get('errors', 'n/a')}"
             f"  {verdict(relay.get('errors') == 0 and relay.get('n', 0) > 0)}"]
    if ok_rss is None:
        lines.append("soak: too short for a verdict on RSS and descriptors (needs 3 windows)")
    else:
        lines.append(f"soak RSS: first window max {figures['rss_first_max_kb'] / 1024:.1f} MB, "
                     f"last window max {figures['rss_last_max_kb'] / 1024:.1f} MB  "
                     f"(flat: within 5 % or 1 MB)  {verdict(ok_rss)}")
        lines.append(f"soak descriptors: first window median {figures['fds_first_median']:g}, "
                     f"last window median {figures['fds_last_median']:g}, "
                     f"max {figures['fds_max']}  (flat: within 4)  {verdict(ok_fds)}")
    return results, lines
