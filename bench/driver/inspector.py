"""The inspector's cost: CPU per activity at C=16 with it off, on with no page, and on with a
page following its events (a reader of /events), round by round in turn; with BASELINE (a
build without the inspector), "off" is measured beside it too. Results in
build/bench/inspector.json."""

import os
import re
import socket
import threading

from driver.report import fmt, med, num, select

VARIANTS = ("base-off", "off", "on", "page")
TARGETS = {"on": 1.05, "page": 1.15}


class Follower(threading.Thread):
    """A reader of the event stream, as a page is: it finds the inspector's address in the
    client's log and reads /events until the client ends or stop() is called."""

    def __init__(self, log):
        super().__init__(daemon=True)
        self.log = log
        self.stopped = threading.Event()
        self.sock = None

    def _address(self):
        for _ in range(300):
            try:
                with open(self.log, errors="replace") as f:
                    m = re.search(r'inspector listening.*"address": "http://([^"]*)', f.read())
                if m:
                    return m.group(1).removesuffix("/")
            except OSError:
                pass
            if self.stopped.wait(0.1):
                return None
        return None

    def run(self):
        address = self._address()
        if not address:
            return
        host, _, port = address.rpartition(":")
        try:
            self.sock = socket.create_connection((host, int(port)), timeout=5)
            self.sock.settimeout(None)
            self.sock.sendall(f"GET /events HTTP/1.1\r\nHost: {address}\r\n\r\n".encode())
            while not self.stopped.is_set() and self.sock.recv(65536):
                pass
        except (OSError, ValueError):
            pass

    def stop(self):
        self.stopped.set()
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.join(timeout=5)
        if self.sock:
            self.sock.close()


def run(settings, load):
    s = settings
    n = s.n
    print(f"== inspector: C=16, {n} activities a run, {s.runs} rounds of off / on / following",
          flush=True)
    resource = ["--resource-port", load.nginx_port]
    inspect = ["--inspect", "127.0.0.1:0"]
    for r in range(1, s.runs + 1):
        if s.baseline:
            load.relay(f"base-off-r{r}", 16, n, resource, client=s.baseline)
        load.relay(f"off-r{r}", 16, n, resource)
        load.relay(f"on-r{r}", 16, n, resource, flags=inspect)
        follower = Follower(os.path.join(load.dir(f"page-r{r}"), "dramlet.log"))
        follower.start()
        try:
            load.relay(f"page-r{r}", 16, n, resource, flags=inspect)
        finally:
            follower.stop()


def _cpu_us(records, clk_tck):
    """CPU per activity (us) of each run that answered everything."""
    out = []
    for r in records:
        t0, t1 = num(r.get("cpu_ticks_start")), num(r.get("cpu_ticks_end"))
        n = num(r.get("relay", {}).get("n"))
        errors = r.get("relay", {}).get("errors")
        if t0 is not None and t1 is not None and n and errors == 0:
            out.append((t1 - t0) / clk_tck / n * 1e6)
    return out


def _target(ratio, limit):
    return "n/a" if ratio is None else ("PASS" if ratio <= limit else "MISS")


def summarise(records, clk_tck):
    results = {"mode": "inspector", "figures": {}, "runs": {}}
    variants = {v: _cpu_us(select(records, v), clk_tck) for v in VARIANTS}
    medians = {v: med(xs) for v, xs in variants.items()}
    results["runs"]["inspector"] = {v: select(records, v) for v in variants}
    off = medians["off"]

    def ratio(v):
        return medians[v] / off if medians[v] and off else None
    figures = {"cpu_us_per_activity": medians, "samples": variants,
               "on_vs_off": ratio("on"), "page_vs_off": ratio("page"),
               "off_vs_baseline": off / medians["base-off"] if off and medians["base-off"]
               else None}
    results["figures"]["inspector"] = figures
    lines = []
    for v in VARIANTS:
        if variants[v]:
            lines.append(f"inspector {v:8s}: CPU {fmt(medians[v], '.1f', ' us')} per activity "
                         f"(runs: {', '.join(f'{x:.1f}' for x in variants[v])})")
    lines.append(f"inspector on, no page: {fmt(figures['on_vs_off'], '.3f', 'x')} of off "
                 f"(target <= {TARGETS['on']})  {_target(figures['on_vs_off'], TARGETS['on'])}")
    lines.append(f"inspector on, a page following: {fmt(figures['page_vs_off'], '.3f', 'x')} of "
                 f"off (target <= {TARGETS['page']})  "
                 f"{_target(figures['page_vs_off'], TARGETS['page'])}")
    if figures["off_vs_baseline"] is not None:
        lines.append(f"inspector off against the baseline: "
                     f"{fmt(figures['off_vs_baseline'], '.3f', 'x')} (no change expected)")
    return results, lines
