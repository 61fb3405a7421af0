"""The fault soak: bursts of activities whose local answers a fixed seed draws from plain, slow,
reset, gzip, corrupt gzip, redirect, 4xx/5xx, 1-5 MB, hanging (the client runs with
--timeout 1) and refused; reading pauses at each burst, pings every second. Verdicts: every
answer once with its predicted status and body, the client alive at the end and exiting 0 on
SIGINT, RSS and descriptors back to idle after each burst, the idle level flat. Figures in
build/bench/soak.json; a failed verdict fails the run."""

import os
import re
import statistics

from driver import soak
from driver.report import fmt, num, select, verdict

# After each burst (sampled after its gap, when only hanging activities are left) the client
# holds one descriptor per hanging activity beyond its idle ones, and its RSS is back within
# 32 MB of idle. Most bursts leave a few MB; now and then glibc keeps a burst's small blocks
# (read buffers, frames) for a while, as it returns heap only from the top, which a block still
# in use can pin, and gives them back after a later burst: "held" counts the bursts left over
# 16 MB.
RSS_SLACK_KB = 32 * 1024
RSS_HELD_KB = 16 * 1024


def run(settings, load, sample_port):
    s = settings
    out = s.out
    csv = os.path.join(out, "soak.csv")
    with open(csv, "w") as f:
        f.write(soak.CSV_HEAD)
    log = soak.FilteredLog(load.group, os.path.join(load.work, "soak-dramlet.log"))
    print(f"== fault soak: {s.soak_seconds} s of bursts, client {s.client}; samples in {csv}",
          flush=True)
    # The hanging activities end at the client's one-minute limit: the last burst's take that
    # long after issuing stops. The session's receive buffer stays at 256 KiB (instead of
    # growing to megabytes): a burst's answers, tens of MB, then fill the sockets early in each
    # read pause and the rest wait in the client's outbound queue. The read pause stays well
    # within the keep-alive's margin: the client pings every 48.6 s and ends the session when no
    # pong has come 54 s after the last, so a peer must answer a ping within 5.4 s. Its ping
    # waits behind the frame in progress and the bytes already in the sockets, which move only
    # when the peer reads: a 4 s pause plus the reading of a 46 MB burst has taken up to 5.3 s.
    # The client runs with the heap rules it sets itself at start (blocks from 4 MiB on mapped
    # apart, up to 16 MiB of freed heap kept for reuse): RSS after a burst holds that reserve.
    # A sanitizer's client may take seconds to exit (its leak check).
    load.relay("soak-r1", 1, 0,
               ["--seconds", s.soak_seconds, "--resource-port", load.nginx_port,
                "--faults-seed", s.soak_seed, "--fault-port", sample_port,
                "--burst", s.soak_burst, "--burst-gap-ms", 2000,
                "--read-pause-ms", s.soak_read_pause_ms, "--rcvbuf", 262144,
                "--ping-ms", s.soak_ping_ms, "--client-timeout-s", 60,
                "--watch-pid-file", os.path.join(load.dir("soak-r1"), "client.pid"),
                "--await-close-s", 30, "--timeout-s", 300],
               flags=["--timeout", "1"], interrupt_at_done=True, exit_wait_s=60, log=log.pipe,
               sample_csv=csv, limit_s=s.soak_seconds + 600)
    log_path = os.path.join(out, "soak-dramlet.log")
    log.finish(log_path)
    return soak.read_samples(csv), crash_lines(log_path), sanitized(s.client)


def crash_lines(log_path):
    """The lines of the client's log that tell of a crash or a sanitizer's report."""
    try:
        with open(log_path, errors="replace") as f:
            return [l.rstrip() for l in f
                    if re.search(r"Sanitizer|runtime error:|terminate called", l)]
    except OSError:
        return []


def sanitized(client):
    """Whether CLIENT is a sanitizer's build. Such a client keeps freed memory in quarantine
    (256 MB by default): its RSS says nothing of the client's own, and is shown without a
    verdict."""
    try:
        with open(client, "rb") as f:
            binary = f.read()
    except OSError:
        return False
    return b"__asan_init" in binary or b"__tsan_init" in binary


def _mb(kb):
    return "n/a" if kb is None or kb < 0 else f"{kb / 1024:.1f} MB"


def summarise(records, samples, crash, is_sanitized, *, client, tunables):
    """(results, summary lines, whether every verdict passed) of a fault soak."""
    results = {"mode": "soak-faults", "figures": {}, "runs": {}}
    runs = select(records, "soak")
    results["runs"]["soak"] = runs
    run = runs[0] if runs else {}
    relay = run.get("relay", {})
    results["client"] = client
    results["client_glibc_tunables"] = tunables

    issued, answered, errors = relay.get("issued", 0), relay.get("n", 0), relay.get("errors")
    ok_answers = issued > 0 and answered == issued and errors == 0
    alive, status, end = run.get("alive_at_done"), run.get("exit"), relay.get("session_end")
    ok_life = alive == "yes" and status == "0" and end == "close 1000" and not crash

    idle0, idle1 = relay.get("idle_start", {}), relay.get("idle_end", {})
    rss_idle, fds_idle = idle0.get("rss_kb", -1), idle0.get("fds", -1)
    bursts = [dict(zip(("start_ms", "issued", "settle_ms", "hangs", "rss_kb", "fds"), b))
              for b in relay.get("burst_samples", [])]
    fds_over = [b for b in bursts if b["fds"] < 0 or b["fds"] > fds_idle + b["hangs"]]
    rss_over = [b for b in bursts if b["rss_kb"] < 0 or b["rss_kb"] > rss_idle + RSS_SLACK_KB]
    rss_held = [b for b in bursts if b["rss_kb"] > rss_idle + RSS_HELD_KB]
    if is_sanitized:
        rss_over = rss_held = []
    ok_bursts = bool(bursts) and rss_idle > 0 and not fds_over and not rss_over

    # The idle level over the run: descriptors at the end no more than at the start; the RSS
    # after the last third of the bursts no higher than after the first third (within 5 % or
    # 2 MB), and at the end no higher than the highest after a burst.
    third = len(bursts) // 3
    rss_first = statistics.median(b["rss_kb"] for b in bursts[:third]) if third else None
    rss_last = statistics.median(b["rss_kb"] for b in bursts[-third:]) if third else None
    rss_settled_max = max((b["rss_kb"] for b in bursts), default=None)
    ok_level = None
    if third and idle1.get("fds", -1) >= 0:
        ok_level = idle1["fds"] <= fds_idle and (is_sanitized or (
            rss_last <= rss_first + max(rss_first * 0.05, 2048) and
            idle1["rss_kb"] <= rss_settled_max))

    peak_rss = max([s[3] for s in samples] + [idle1.get("hwm_kb", -1)] +
                   [int(run.get("hwm_kb") or 0)])
    figures = {"seconds": relay.get("seconds"), "activities": issued, "answered": answered,
               "errors": errors, "faults": relay.get("faults", {}),
               "wrong_by_fault": relay.get("wrong_by_fault", {}), "bursts": len(bursts),
               "pings": relay.get("pings"), "pongs": relay.get("pongs"),
               "read_pause_backlog_bytes": relay.get("read_pause_backlog_bytes", []),
               "answer_bytes": relay.get("answer_bytes"),
               "idle_start": idle0, "idle_end": idle1, "peak_rss_kb": peak_rss,
               "final_rss_kb": idle1.get("rss_kb"),
               "fds_max": max((s[2] for s in samples), default=None),
               "burst_samples": bursts, "rss_slack_kb": RSS_SLACK_KB,
               "bursts_held_over_16mb": len(rss_held),
               "rss_after_bursts_first_third_median_kb": rss_first,
               "rss_after_bursts_last_third_median_kb": rss_last,
               "sanitizer_client": is_sanitized, "alive_at_end": alive,
               "exit_after_sigint": status, "session_end": end,
               "crash_lines": crash[:20], "errors_first": relay.get("errors_first", []),
               "verdicts": {"answers": ok_answers, "client_life": ok_life,
                            "back_to_idle_after_bursts": ok_bursts, "idle_level_flat": ok_level}}
    results["figures"]["soak"] = figures

    lines = [f"fault soak: client {client} (GLIBC_TUNABLES {tunables or 'unset'}), "
             f"{fmt(num(relay.get('seconds')), '.0f', ' s')}, {len(bursts)} bursts, "
             f"{issued} activities, {relay.get('pings', 0)} pings / "
             f"{relay.get('pongs', 0)} pongs",
             "  by fault: " + ", ".join(f"{k} {v}" for k, v in relay.get("faults", {}).items())]
    backlog = relay.get("read_pause_backlog_bytes", [])
    if backlog and bursts:
        lines.append(f"  answers: {relay.get('answer_bytes', 0) / len(bursts) / 2**20:.1f} MiB a "
                     f"burst on average; waiting in the load tool's socket at the end of each "
                     f"read pause: median {statistics.median(backlog) / 1024:.0f} KiB, "
                     f"max {max(backlog) / 1024:.0f} KiB")
    lines.append(f"answers: {answered} of {issued} answered, {errors} errors  "
                 f"(each once, with its fault's status and body)  {verdict(ok_answers)}")
    wrong = {k: v for k, v in relay.get("wrong_by_fault", {}).items() if v}
    if wrong:
        lines.append("  wrong by fault: " + ", ".join(f"{k} {v}" for k, v in wrong.items()))
    for e in relay.get("errors_first", [])[:5]:
        lines.append(f"  {e[:400]}")
    how = "after SIGINT" if alive == "yes" else "its session ended first"
    lines.append(f"client: running at the end: {alive or 'n/a'}, exit {status or 'n/a'} ({how}), "
                 f"session end: {end or 'n/a'}, crash or sanitizer lines: {len(crash)}  "
                 f"{verdict(ok_life)}")
    for l in crash[:5]:
        lines.append(f"  {l[:300]}")
    rss_rule = (f"RSS not judged (sanitizer's quarantine), highest {_mb(rss_settled_max)}"
                if is_sanitized else f"RSS <= idle {_mb(rss_idle)} + {_mb(RSS_SLACK_KB)} "
                f"({len(rss_over)} over, {len(rss_held)} held over {_mb(RSS_HELD_KB)}, highest "
                f"{_mb(rss_settled_max)})")
    lines.append(f"after each burst: descriptors <= idle {fds_idle} + hanging activities "
                 f"({len(fds_over)} over), {rss_rule}  {verdict(ok_bursts)}")
    for b in (fds_over + rss_over)[:3]:
        lines.append(f"  burst at {b['start_ms'] / 1000:.0f} s: {b['fds']} descriptors with "
                     f"{b['hangs']} hanging, RSS {_mb(b['rss_kb'])}")
    lines.append(f"idle level: descriptors {fds_idle} at the start, {idle1.get('fds', 'n/a')} at "
                 f"the end; RSS after bursts, first third median {_mb(rss_first)}, last third "
                 f"{_mb(rss_last)}; at the end {_mb(idle1.get('rss_kb'))}"
                 f"{' (RSS not judged)' if is_sanitized else ''}"
                 f"{' (needs 3 bursts and an end)' if ok_level is None else ''}"
                 f"  {verdict(ok_level)}")
    lines.append(f"RSS: idle {_mb(rss_idle)}, peak {_mb(peak_rss)}, "
                 f"final {_mb(idle1.get('rss_kb'))}; descriptors: idle {fds_idle}, max sampled "
                 f"{figures['fds_max']}, final {idle1.get('fds', 'n/a')}")
    passed = all(v is True for v in figures["verdicts"].values())
    return results, lines, passed
