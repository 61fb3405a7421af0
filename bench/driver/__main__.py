"""scripts/bench's entry: reads the settings, builds, starts the peers and runs the mode."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

from driver import build
from driver import faults
from driver import figures
from driver import inspector
from driver import local_tls
from driver import micro
from driver import peers
from driver import processes
from driver import report
from driver import settings as settings_
from driver import soak
from driver import syscalls
from driver.load import Load


def _stop(signum, frame):
    raise KeyboardInterrupt()


def _check(s):
    """Exits when a binary, a peer or the system-call counter the run needs is missing;
    returns the counter (SYSCALL_TOOL as set when the run counts nothing)."""
    for exe in [s.client, s.load, s.sample] + s.baseline.split():
        if not (os.path.isfile(exe) and os.access(exe, os.X_OK)):
            sys.exit(f"bench: {exe} is not built")
    if not shutil.which("nginx"):
        sys.exit("bench: nginx is missing (scripts/setup installs it)")
    if s.mode != "bench" or not s.syscall_plan():
        return s.syscall_tool
    try:
        tool = syscalls.choose_tool(s.syscall_tool)
    except syscalls.Unknown as e:
        sys.exit(str(e))
    if syscalls.missing(tool):
        sys.exit(syscalls.missing(tool))
    return tool


def _run(s, tool, group, work):
    clk_tck = os.sysconf("SC_CLK_TCK")
    os.makedirs(s.out, exist_ok=True)
    nginx_port = peers.start_nginx(group, work, s.load)
    sample_port = peers.start_sample_resource(group, work, s.sample)
    load = Load(s, group, work, nginx_port)

    if s.mode == "soak-faults":
        samples, crash, is_sanitized = faults.run(s, load, sample_port)
        results, lines, passed = faults.summarise(
            load.records, samples, crash, is_sanitized, client=s.client,
            tunables=s.glibc_tunables)
        report.write(os.path.join(s.out, "soak.json"), results, lines)
        return 0 if passed else 1
    if s.mode == "soak":
        samples = soak.run(s, load, sample_port)
        results, lines = soak.summarise(load.records, samples)
        report.write(os.path.join(s.out, "soak.json"), results, lines)
        return 0
    if s.mode == "inspector":
        inspector.run(s, load)
        results, lines = inspector.summarise(load.records, clk_tck)
        report.write(os.path.join(s.out, "inspector.json"), results, lines)
        return 0
    if s.mode == "local-tls":
        local_tls.run(s, load, group, work)
        results, lines = local_tls.summarise(load.records, clk_tck)
        report.write(os.path.join(s.out, "local_tls.json"), results, lines)
        return 0

    counts, instructions = figures.run(s, load, sample_port, tool)
    micro_results = [] if s.skip_micro else micro.run(s.build, work)
    print("== summary (a shared machine: figures are noisy when others are busy)", flush=True)
    results, lines = figures.summarise(
        load.records, counts, micro_results, client=s.client, baseline=s.baseline,
        plan=s.syscall_plan(), tool=tool, clk_tck=clk_tck, instructions=instructions,
        callgrind_plan=s.callgrind_plan())
    report.write(os.path.join(s.out, "results.json"), results, lines)
    return 0


def main(argv):
    sys.stdout.reconfigure(line_buffering=True)
    try:
        s = settings_.read(argv)
        s.syscall_plan()
        s.callgrind_plan()
    except settings_.UsageError as e:
        print(e, file=sys.stderr)
        return 2
    try:
        if not s.skip_build:
            build.build(s)
    except subprocess.CalledProcessError as e:
        return e.returncode
    tool = _check(s)

    # The peers, the client and the log filter run in the C locale.
    os.environ["LC_ALL"] = "C"
    signal.signal(signal.SIGTERM, _stop)
    group = processes.Group()
    work = tempfile.mkdtemp(prefix="dramlet-bench-", dir="/tmp")
    try:
        return _run(s, tool, group, work)
    except peers.Failed:
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        group.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
