"""What /proc says of a process: memory, CPU time and open descriptors. Each read gives None
once the process is gone."""

import os


def status_kb(pid, key):
    """Field KEY (such as VmRSS or VmHWM, in kB) of /proc/PID/status."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[0] == key + ":":
                    return int(words[1])
    except (OSError, ValueError):
        pass
    return None


def rollup_kb(pid, key):
    """Field KEY (such as Anonymous or Private_Dirty, in kB) of /proc/PID/smaps_rollup."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[0] == key + ":":
                    return int(words[1])
    except (OSError, ValueError):
        pass
    return None


def parse_ticks(stat, user_only=False):
    """utime + stime (or utime alone) in clock ticks from the text of /proc/PID/stat."""
    # The command name, in parentheses, may hold spaces and parentheses itself: the fields
    # counted are those after its last ") ". utime is field 14 of the line, stime field 15.
    fields = stat.rpartition(") ")[2].split()
    try:
        user, system = int(fields[11]), int(fields[12])
    except (IndexError, ValueError):
        return None
    return user if user_only else user + system


def cpu_ticks(pid, user_only=False):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return parse_ticks(f.read(), user_only)
    except OSError:
        return None


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0
