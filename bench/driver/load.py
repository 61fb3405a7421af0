"""The load tool's runs: the limit (direct), the floor, and the client's sessions (relay).

Each run leaves its files in WORK/runs/TAG and gives back a record: the tag, the load tool's
line for each kind it ran ("relay", "direct", "floor", "probe"), and for a session what was
sampled from /proc (as text, empty when not sampled) and the client's start time.
"""

import json
import os
import subprocess
import sys
import time

from driver import procfs
from driver import processes
from driver.peers import Failed

PROXY_VARIABLES = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                   "all_proxy", "NO_PROXY", "no_proxy")


def last_line(path):
    """The JSON value on the last line of the file, or None."""
    try:
        with open(path) as f:
            return json.loads(f.read().strip().splitlines()[-1])
    except (OSError, ValueError, IndexError):
        return None


def _read_output(path, mode):
    """The load tool's line from PATH; a run that printed nothing counts as failed."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        with open(path, "w") as f:
            f.write(json.dumps({"mode": mode, "errors": -1}, separators=(",", ":")) + "\n")
    return last_line(path)


class Load:
    """The load tool against the peers of one bench run."""

    def __init__(self, settings, group, work, nginx_port):
        self.settings = settings
        self.group = group
        self.work = work
        self.nginx_port = nginx_port
        self.records = {}
        os.makedirs(os.path.join(work, "runs"), exist_ok=True)

    def dir(self, tag):
        d = os.path.join(self.work, "runs", tag)
        os.makedirs(d, exist_ok=True)
        return d

    def _keep(self, record):
        self.records[record["tag"]] = record
        return record

    def _straight(self, mode, tag, c, n, prefix):
        d = self.dir(tag)
        out = os.path.join(d, mode + ".json")
        with open(out, "w") as stdout, open(os.path.join(d, mode + ".log"), "w") as stderr:
            subprocess.run([*prefix, self.settings.load, mode, "--port", str(self.nginx_port),
                            "--c", str(c), "--n", str(n), "--timeout-s", "300"],
                           stdout=stdout, stderr=stderr)
        return self._keep(_record(tag, **{mode: _read_output(out, mode)}))

    def direct(self, tag, c, n):
        """The limit: the same POSTs straight to nginx."""
        return self._straight("direct", tag, c, n, [])

    def floor(self, tag, c, n, prefix=()):
        """The same exchanges on bare sockets and epoll, straight to nginx, optionally under a
        command prefix (a system-call counter)."""
        return self._straight("floor", tag, c, n, list(prefix))

    def relay(self, tag, c, n, load_args, client=None, flags=None, prefix=None,
              interrupt_at_done=False, exit_wait_s=None, log=None, sample_csv=None,
              limit_s=None, accept_timeout_s=30):
        """One session of CLIENT (by default the measured one) against the load tool.

        FLAGS, PREFIX, EXIT_WAIT_S and LIMIT_S default to the settings' CLIENT_FLAGS,
        DRAMLET_PREFIX, EXIT_WAIT_S and RELAY_LIMIT_S. With INTERRUPT_AT_DONE the load tool
        leaves the session open at its end: the client must still be running then, and is
        interrupted (SIGINT). LOG is where the client's stderr goes (a file object; by default
        the run's dramlet.log); SAMPLE_CSV, when given, gets a line of RSS, descriptors and
        peak RSS every second. ACCEPT_TIMEOUT_S bounds the wait for the client's session (a
        client under valgrind takes a while to start).
        """
        s = self.settings
        client = client or s.client
        flags = s.client_flags if flags is None else flags
        prefix = s.dramlet_prefix if prefix is None else prefix
        exit_wait_s = s.exit_wait_s if exit_wait_s is None else exit_wait_s
        limit_s = s.relay_limit_s if limit_s is None else limit_s
        d = self.dir(tag)
        path = lambda name: os.path.join(d, name)

        with open(path("relay.json"), "w") as stdout, open(path("relay.log"), "w") as stderr:
            relay = self.group.start(
                [s.load, "relay", "--c", str(c), "--n", str(n), "--ca-dir",
                 os.path.join(self.work, "ca"), "--ready-file", path("ready"), "--events",
                 path("events"), "--idle-ms", "1000", "--linger-ms", "400",
                 "--accept-timeout-s", str(accept_timeout_s), *map(str, load_args)],
                stdout=stdout, stderr=stderr)
        if not processes.wait_file(path("ready"), 30):
            print(f"bench: {tag}: the load tool did not start", file=sys.stderr)
            with open(path("relay.log")) as f:
                sys.stderr.write(f.read())
            raise Failed()
        with open(path("ready")) as f:
            port, ca = (f.read().splitlines() + ["", ""])[:2]
        with open(path("probe.json"), "w") as stdout, open(path("probe.log"), "w") as stderr:
            subprocess.run([s.load, "tls-probe", "--port", port, "--ca", ca, "--n", "20"],
                           stdout=stdout, stderr=stderr)

        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
        env["SSL_CERT_FILE"] = ca
        if s.client_tunables:
            env["GLIBC_TUNABLES"] = s.client_tunables
        own_log = None
        if log is None:
            log = own_log = open(path("dramlet.log"), "w")
        start_us = processes.now_us()
        try:
            proc = self.group.start([*prefix, client, "--simulator", f"wss://127.0.0.1:{port}",
                                     "--token", "bench", *flags], env=env, stderr=log)
        finally:
            if own_log:
                own_log.close()
        with open(path("client.pid"), "w") as f:
            f.write(f"{proc.pid}\n")

        fig = _sample(tag, relay, proc, path("events"), interrupt_at_done, sample_csv, limit_s)
        relay.wait()
        # A session that ended early ends the load tool before its last event is seen above.
        if interrupt_at_done and fig["alive"] is None:
            ended = any(e == "session-ended" for e, _ in _events(path("events")))
            fig["alive"] = "no" if ended else processes.interrupt_if_running(proc)

        # The client ends by itself once the load tool has closed the session (a counting
        # prefix such as perf takes some seconds more to finish).
        status = None
        try:
            proc.wait(timeout=exit_wait_s)
        except subprocess.TimeoutExpired:
            print(f"bench: {tag}: the client did not end after the session closed",
                  file=sys.stderr)
            proc.terminate()
            status = "killed"
        code = processes.exit_status(proc.wait())
        status = status or str(code)

        text = lambda v: "" if v is None else str(v)
        record = _record(tag, relay=_read_output(path("relay.json"), "relay"),
                         probe=last_line(path("probe.json")))
        record.update({
            "idle_rss_kb": text(fig["idle_rss"]),
            "idle_anon_kb": text(fig["idle_anon"]),
            "cpu_ticks_start": text(fig["cpu0"]),
            "cpu_ticks_end": text(fig["cpu1"]),
            "user_ticks_start": text(fig["user0"]),
            "user_ticks_end": text(fig["user1"]),
            "hwm_kb": text(fig["hwm"]),
            "alive_at_done": text(fig["alive"]),
            "exit": status,
            "start_unix_us": start_us,
        })
        return self._keep(record)


def _record(tag, **lines):
    """A run's record: its tag and the load tool's lines that could be read."""
    return {"tag": tag, **{k: v for k, v in lines.items() if v is not None}}


def _events(path):
    """The load tool's events as (name, value) pairs."""
    try:
        with open(path) as f:
            return [tuple((line.split(None, 1) + [""])[:2]) for line in f if line.strip()]
    except OSError:
        return []


def _sample(tag, relay, proc, events_path, interrupt_at_done, sample_csv, limit_s):
    """Samples PROC from /proc until the load tool ends, bounded by LIMIT_S."""
    pid = proc.pid
    fig = dict.fromkeys(("idle_rss", "idle_anon", "cpu0", "cpu1", "user0", "user1", "hwm", "alive"))
    connected = None
    ended = False
    limit = time.monotonic() + limit_s
    t_start = time.monotonic()
    next_sample = t_start
    while relay.poll() is None:
        now = time.monotonic()
        if now > limit:
            print(f"bench: {tag}: the load tool did not finish in time", file=sys.stderr)
            relay.terminate()
            break
        for event, value in _events(events_path):
            if event == "connected":
                connected = int(value)
            elif event == "session-ended":
                ended = True
            elif event == "load-done":
                if fig["cpu1"] is None:
                    fig["cpu1"] = procfs.cpu_ticks(pid)
                    fig["user1"] = procfs.cpu_ticks(pid, user_only=True)
                if interrupt_at_done and fig["alive"] is None:
                    # A client whose session ended is left to end by itself.
                    fig["alive"] = "no" if ended else processes.interrupt_if_running(proc)
        # The idle figures 0.7 s after the connection opened (the load starts at 1 s).
        if (connected is not None and fig["idle_rss"] is None
                and processes.now_us() >= connected + 700000):
            fig["idle_rss"] = procfs.status_kb(pid, "VmRSS")
            # Private memory: the heap, the stacks and the pages of the libraries that
            # relocation wrote to.
            fig["idle_anon"] = procfs.rollup_kb(pid, "Anonymous")
            fig["cpu0"] = procfs.cpu_ticks(pid)
            fig["user0"] = procfs.cpu_ticks(pid, user_only=True)
        hwm = procfs.status_kb(pid, "VmHWM")
        if hwm is not None:
            fig["hwm"] = hwm
        if sample_csv and now >= next_sample:
            rss = procfs.status_kb(pid, "VmRSS")
            if rss is not None:
                us = int((now - t_start) * 1e6)
                with open(sample_csv, "a") as f:
                    f.write(f"{us // 1000000}.{us // 1000 % 1000:03d},{rss},"
                            f"{procfs.open_fds(pid)},{'' if fig['hwm'] is None else fig['hwm']}\n")
            next_sample += 1
        time.sleep(0.02)
    return fig
