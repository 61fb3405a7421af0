"""Counting system calls: perf counts at the kernel's syscall tracepoints and costs the counted
process little; strace stops it at every call, which slows it down and so changes how many
answers each wake-up finds."""

import re
import shutil
import subprocess


class Unknown(Exception):
    pass


def choose_tool(tool):
    """TOOL, or perf when `perf trace`'s tracepoints work here, else strace."""
    if tool:
        if tool not in ("perf", "strace"):
            raise Unknown(f"bench: unknown SYSCALL_TOOL {tool}")
        return tool
    try:
        probe = subprocess.run(["perf", "stat", "-e", "raw_syscalls:sys_enter", "-o", "/dev/null",
                                "--", "true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    except OSError:
        return "strace"
    return "perf" if probe.returncode == 0 else "strace"


def missing(tool):
    """The message for a counter that is not installed, or None."""
    if shutil.which(tool):
        return None
    return f"bench: {tool} is missing (scripts/setup installs it)"


def prefix(tool, path):
    """The command prefix that counts the system calls of a process and its threads into PATH.
    Enabling the few hundred tracepoints takes perf some seconds before and after the command."""
    if tool == "perf":
        return ["perf", "stat", "-x", ",", "-o", path, "-e", "raw_syscalls:sys_enter", "-e",
                "syscalls:sys_enter_*", "--"]
    return ["strace", "-f", "-c", "-o", path, "--"]


def counts(text):
    """{name: calls} summed over every thread, from `perf stat -x ,` or `strace -c -f`, or None
    when there are none. perf's total counts calls without a tracepoint of their own too: what
    the named ones leave of it is "(other)"."""
    if text is None:
        return None
    result = {}
    if "raw_syscalls:sys_enter" in text:
        for line in text.splitlines():
            t = line.split(",")
            if len(t) < 3 or not t[0].isdigit():
                continue
            if t[2] == "raw_syscalls:sys_enter":
                result["(all)"] = int(t[0])
            elif t[2].startswith("syscalls:sys_enter_") and int(t[0]) > 0:
                result[t[2][len("syscalls:sys_enter_"):]] = int(t[0])
        if "(all)" in result:
            result["(other)"] = result.pop("(all)") - sum(result.values())
    else:
        for line in text.splitlines():
            t = line.split()
            if len(t) >= 5 and re.match(r"^\d+\.\d+$", t[0]) and t[-1] != "total":
                result[t[-1]] = result.get(t[-1], 0) + int(t[3])
    return result or None


def read_counts(path):
    try:
        with open(path) as f:
            return counts(f.read())
    except OSError:
        return None


def per_activity(one, many, n):
    """System calls per activity between a process that ran one activity (counts ONE) and one
    that ran N (counts MANY); None unless both were counted."""
    if not one or not many:
        return None
    names = sorted(set(one) | set(many))
    by_name = {k: (many.get(k, 0) - one.get(k, 0)) / (n - 1) for k in names}
    by_name = {k: v for k, v in sorted(by_name.items(), key=lambda kv: -kv[1])
               if abs(v) >= 0.005}
    return {"per_activity": (sum(many.values()) - sum(one.values())) / (n - 1),
            "by_name": by_name, "start_and_end": sum(one.values())}
