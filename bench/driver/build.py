"""Builds what the run needs: the client, the load tool, the sample resource and, for the
default run, the micro-benchmarks the tree has."""

import re
import subprocess

BINARIES = ["dramlet", "dramlet-load", "dramlet-sample-resource"]


def micro_targets(help_text):
    """The *_bench targets listed by `cmake --build DIR --target help`."""
    return re.findall(r"^([A-Za-z0-9_-]*_bench): ", help_text, re.MULTILINE)


def build(settings):
    subprocess.run(["scripts/setup"], check=True)
    # The benchmarks on, whatever a build of the tests alone left in the cache.
    subprocess.run(["cmake", "--preset", "release", "-B", settings.build, "-DDRAMLET_BENCH=ON"],
                   stdout=subprocess.DEVNULL, check=True)
    targets = list(BINARIES)
    if settings.mode == "bench" and not settings.skip_micro:
        listing = subprocess.run(["cmake", "--build", settings.build, "--target", "help"],
                                 stdout=subprocess.PIPE, text=True)
        targets += micro_targets(listing.stdout)
    subprocess.run(["cmake", "--build", settings.build, "--target", *targets,
                    "-j", settings.jobs], check=True)
