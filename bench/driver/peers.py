"""The local resources the client's activities name: nginx (fast, a small JSON body for any
request) and the sample resource (slow and faulty answers)."""

import os
import string
import subprocess
import sys
import time

from driver import processes

_CONF = os.path.join(os.path.dirname(__file__), "nginx.conf")


class Failed(Exception):
    """A step the run cannot go on without failed; its reason is already printed."""


def start_nginx(group, work, load):
    """Starts nginx (one process) on a free port; returns the port once it answers."""
    port = processes.free_port()
    d = os.path.join(work, "nginx")
    os.makedirs(os.path.join(d, "tmp"))
    with open(_CONF) as f:
        conf = string.Template(f.read()).substitute(dir=d, port=port)
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(conf)
    with open(os.path.join(d, "stderr.log"), "w") as err:
        group.start(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e",
                     os.path.join(d, "error.log")], stderr=err)
    for _ in range(100):
        probe = subprocess.run([load, "direct", "--port", str(port), "--c", "1", "--n", "1",
                                "--timeout-s", "2"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            return port
        time.sleep(0.1)
    print("bench: nginx did not start:", file=sys.stderr)
    for name in ("stderr.log", "error.log"):
        try:
            with open(os.path.join(d, name)) as f:
                sys.stderr.write(f.read())
        except OSError:
            pass
    raise Failed()


def start_sample_resource(group, work, sample):
    ready = os.path.join(work, "sample.port")
    with open(os.path.join(work, "sample.log"), "w") as err:
        group.start([sample, "--ready-file", ready], stderr=err)
    if not processes.wait_file(ready, 10):
        print("bench: the sample resource did not start", file=sys.stderr)
        raise Failed()
    with open(ready) as f:
        return int(f.read().strip())
