"""The micro-benchmarks under bench/ that are built: Google Benchmark binaries give JSON; a
benchmark with a command line of its own (the scale benchmark) runs with its defaults and its
output is kept as text."""

import json
import os
import subprocess
import sys

# What each Google Benchmark figure keeps: everything but how the run was organised.
_DROP = {"run_name", "run_type", "repetitions", "repetition_index", "threads", "family_index",
         "per_family_instance_index", "aggregate_name", "aggregate_unit"}


def _output(argv, log):
    """ARGV's standard output, and whether it ended well within ten minutes."""
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=log, timeout=600)
        return done.stdout.decode(errors="replace"), done.returncode == 0
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"").decode(errors="replace"), False


def run(build, work):
    """Runs each benchmark binary in BUILD's bench/json, bench/log and bench/service; returns
    their results as {"name", "json"} (the parsed output) or {"name", "text"} entries."""
    logs = os.path.join(work, "micro")
    os.makedirs(logs, exist_ok=True)
    results = []
    for folder in ("json", "log", "service"):
        where = os.path.join(build, "bench", folder)
        for name in sorted(os.listdir(where)) if os.path.isdir(where) else []:
            exe = os.path.join(where, name)
            if not (os.path.isfile(exe) and os.access(exe, os.X_OK)):
                continue
            print(f"-- micro-benchmark {name}", flush=True)
            log = os.path.join(logs, name + ".log")
            with open(log, "w") as err:
                out, ok = _output([exe, "--benchmark_format=json"], err)
            if ok:
                try:
                    results.append({"name": name, "json": json.loads(out)})
                except ValueError:
                    pass
                continue
            with open(log, "a") as err:
                out, ok = _output([exe], err)
            if not ok:
                print(f"bench: {name} failed", file=sys.stderr)
            results.append({"name": name, "text": out})
    return results


def summarise(results):
    """(the results' "micro" entry, summary lines): the Google Benchmark figures by binary,
    then the text outputs."""
    micro, lines = {}, []
    for r in sorted((r for r in results if "json" in r), key=lambda r: r["name"]):
        data = r["json"] if isinstance(r["json"], dict) else {}
        micro[r["name"]] = [{k: v for k, v in b.items() if k not in _DROP}
                            for b in data.get("benchmarks", [])]
        lines.append(f"micro-benchmarks {r['name']}: {len(micro[r['name']])} figures folded in")
    for r in sorted((r for r in results if "text" in r), key=lambda r: r["name"]):
        text = r["text"].strip()
        micro[r["name"]] = {"output": text}
        lines.append(f"{r['name']}: {text}")
    return micro, lines
