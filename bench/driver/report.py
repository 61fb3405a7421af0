"""The summaries' common forms: numbers read leniently, medians, the figures' text, verdicts,
the selection of runs by tag and the results file."""

import json
import os
import statistics


def num(value):
    """value as a float, or None when it is missing or not a number."""
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def med(values):
    """The median of the values that are not None, or None when there are none."""
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, form=".1f", unit=""):
    return "n/a" if value is None else format(value, form) + unit


def verdict(ok):
    return "n/a" if ok is None else ("PASS" if ok else "MISS")


def select(records, prefix):
    """The records of the runs tagged PREFIX-r..., in the order of their tags."""
    return [records[tag] for tag in sorted(records) if tag.startswith(prefix + "-r")]


def write(path, results, lines):
    """Writes the results with their summary lines to PATH and prints the lines."""
    results["summary"] = lines
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        json.dump(results, f, indent=1)
    print("\n".join(lines))
    print(f"results: {path}")
