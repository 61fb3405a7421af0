"""The processes a run starts, stopped together at its end, and the small waits around them."""

import os
import signal
import socket
import subprocess
import time


class Group:
    """Every process started through it is terminated (SIGTERM) and reaped by stop()."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **popen):
        proc = subprocess.Popen(argv, **popen)
        self.procs.append(proc)
        return proc

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    proc.terminate()
                except OSError:
                    pass
        for proc in self.procs:
            try:
                proc.wait()
            except OSError:
                pass


def exit_status(returncode):
    """A process's exit status as a shell reports it: 128 + N for a death by signal N."""
    return 128 - returncode if returncode < 0 else returncode


def interrupt_if_running(proc):
    """"yes", after sending SIGINT, when PROC still runs; "no" otherwise."""
    if proc.poll() is not None:
        return "no"
    try:
        proc.send_signal(signal.SIGINT)
    except OSError:
        pass
    return "yes"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def now_us():
    return time.time_ns() // 1000


def wait_file(path, seconds):
    """Waits up to SECONDS for the file at PATH to be non-empty; False when it is not."""
    limit = time.monotonic() + seconds
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if time.monotonic() >= limit:
            return False
        time.sleep(0.05)
    return True
