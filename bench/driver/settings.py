"""The command line and the environment knobs (listed at the head of scripts/bench)."""

import dataclasses
import os

USAGE = "usage: scripts/bench [--soak [seconds] [--faults] | --inspector | --local-tls]"


class UsageError(Exception):
    pass


@dataclasses.dataclass
class Settings:
    mode: str  # "bench", "soak", "soak-faults", "inspector" or "local-tls"
    soak_seconds: int
    build: str
    jobs: str
    runs: int
    n: int
    skip_build: bool
    skip_micro: bool
    concurrency: list
    slow: list
    dramlet_prefix: list
    baseline: str
    syscalls: str
    callgrind: str
    syscall_tool: str
    client: str
    client_flags: list
    client_tunables: str
    exit_wait_s: int
    relay_limit_s: int
    soak_seed: str
    soak_burst: str
    soak_read_pause_ms: str
    soak_ping_ms: str
    soak_rate: str
    glibc_tunables: str

    @property
    def out(self):
        return "build/bench"

    @property
    def load(self):
        return f"{self.build}/bench/relay/dramlet-load"

    @property
    def sample(self):
        return f"{self.build}/tools/dramlet-sample-resource"

    def syscall_plan(self):
        """The system-call runs as (concurrency, activities) pairs."""
        plan = []
        for cn in self.syscalls.split():
            c, _, n = cn.partition(":")
            plan.append((integer("SYSCALLS", c), integer("SYSCALLS", n)))
        return plan

    def callgrind_plan(self):
        """The two activity counts of the instruction counts' runs at C=16, or ()."""
        counts = [integer("CALLGRIND", n) for n in self.callgrind.split()]
        if not counts:
            return ()
        if len(counts) != 2 or not 0 < counts[0] < counts[1]:
            raise UsageError(f"bench: CALLGRIND must be two activity counts, the smaller first, "
                             f"not {self.callgrind!r}")
        return tuple(counts)


def integer(name, text):
    try:
        return int(text)
    except ValueError:
        raise UsageError(f"bench: {name} must be a whole number, not {text!r}") from None


def parse_mode(argv):
    """(mode, soak seconds) from the command line."""
    if not argv or argv[0] == "":
        return "bench", 600
    args = list(argv)
    first = args.pop(0)
    if first == "--inspector" and not args:
        return "inspector", 600
    if first == "--local-tls" and not args:
        return "local-tls", 600
    if first != "--soak":
        raise UsageError(USAGE)
    seconds = 600
    if args and args[0] not in ("", "--faults"):
        if not args[0].isdigit():
            raise UsageError(USAGE)
        seconds = int(args.pop(0))
    faults = bool(args) and args[0] == "--faults"
    if faults:
        args.pop(0)
    if args:
        raise UsageError(USAGE)
    return ("soak-faults" if faults else "soak"), seconds


def read(argv, env=None):
    env = os.environ if env is None else env
    mode, soak_seconds = parse_mode(argv)

    def value(name, default):
        """NAME's value; unset or empty means the default."""
        return env.get(name) or default

    build = value("BUILD_DIR", "build/release")
    return Settings(
        mode=mode,
        soak_seconds=soak_seconds,
        build=build,
        jobs=value("JOBS", "2"),
        runs=integer("RUNS", value("RUNS", "3")),
        n=integer("N", value("N", "20000")),
        skip_build=env.get("SKIP_BUILD") == "1",
        skip_micro=env.get("SKIP_MICRO") == "1",
        # These three may be set empty, meaning none.
        concurrency=[integer("CONCURRENCY", c)
                     for c in env.get("CONCURRENCY", "1 16 128 1000").split()],
        slow=[integer("SLOW", k) for k in env.get("SLOW", "1000 10000").split()],
        syscalls=env.get("SYSCALLS", "1:2000 16:4000"),
        callgrind=env.get("CALLGRIND", "200 1200"),
        dramlet_prefix=value("DRAMLET_PREFIX", "").split(),
        baseline=value("BASELINE", ""),
        syscall_tool=value("SYSCALL_TOOL", ""),
        client=value("CLIENT", f"{build}/dramlet"),
        client_flags=value("CLIENT_FLAGS", "").split(),
        client_tunables=value("CLIENT_TUNABLES", ""),
        exit_wait_s=integer("EXIT_WAIT_S", value("EXIT_WAIT_S", "10")),
        relay_limit_s=integer("RELAY_LIMIT_S", value("RELAY_LIMIT_S", "900")),
        soak_seed=value("SOAK_SEED", "1"),
        soak_burst=value("SOAK_BURST", "1000"),
        soak_read_pause_ms=value("SOAK_READ_PAUSE_MS", "2000"),
        soak_ping_ms=value("SOAK_PING_MS", "1000"),
        soak_rate=value("SOAK_RATE", "400"),
        glibc_tunables=value("GLIBC_TUNABLES", ""),
    )
