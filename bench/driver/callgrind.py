"""Counting instructions: the client under valgrind's callgrind, every instruction it runs
counted (its libraries' and the kernel's entry code's included, the kernel's work not).
Deterministic, unlike CPU time, so two clients compare on a noisy machine; slow (some 50
times), so its runs are short."""

import shutil


def available():
    return shutil.which("valgrind") is not None


def prefix(path):
    """The command prefix that counts a process's instructions into PATH."""
    return ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + path, "--"]


def total(text):
    """The instructions counted in callgrind's output TEXT ("totals:" or "summary:" line), or
    None."""
    if text is None:
        return None
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key in ("totals", "summary") and value.split():
            try:
                return int(value.split()[0])
            except ValueError:
                return None
    return None


def read_total(path):
    try:
        with open(path) as f:
            return total(f.read())
    except OSError:
        return None


def per_activity(small, big, n_small, n_big):
    """Instructions per activity between a run of N_SMALL activities (SMALL counted) and one of
    N_BIG (BIG): what starting and ending cost falls out."""
    if small is None or big is None or n_big <= n_small:
        return None
    return (big - small) / (n_big - n_small)
