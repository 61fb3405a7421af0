"""The default run: throughput against the limit, added latency, CPU per activity against the
floor and its user-space part, instructions per activity (callgrind), system calls per activity,
memory (idle, idle private, peak with 10,000 activities held) and connect time, each with its
target; then the micro-benchmarks. Results in build/bench/results.json."""

import collections
import os

from driver import callgrind
from driver import micro
from driver import syscalls
from driver.report import fmt, med, num, select, verdict


# What both clients are measured against, by concurrency: the limit's rate, the floor's CPU and
# user time per activity (us), and the floor's system calls per activity.
Limits = collections.namedtuple("Limits", "direct_rate floor_cpu floor_user floor_syscalls")

# The instruction counts' concurrency.
CALLGRIND_C = 16


def run(settings, load, sample_port, tool):
    """Runs every figure's sessions; returns the system-call counts and the instruction counts,
    each by run tag."""
    s = settings
    clients = [(s.client, "")] + ([(s.baseline, "base-")] if s.baseline else [])
    print(f"== nginx on 127.0.0.1:{load.nginx_port}, sample resource on 127.0.0.1:{sample_port}")
    if s.baseline:
        print(f"== baseline client: {s.baseline}")
    for c in s.concurrency:
        n = s.n // 10 if c == 1 else s.n
        for r in range(1, s.runs + 1):
            print(f"-- C={c} run {r}: direct, floor, relay, floor again ({n} activities)")
            load.direct(f"direct-c{c}-r{r}", c, n)
            # The floor's CPU is mostly the kernel's, which swings with what else runs: sampled
            # on both sides of the relay runs.
            load.floor(f"floor-c{c}-r{r}", c, n)
            for client, prefix in clients:
                load.relay(f"{prefix}relay-c{c}-r{r}", c, n,
                           ["--resource-port", load.nginx_port], client=client)
            load.floor(f"floor-c{c}-r{r}b", c, n)
    for k in s.slow:
        delay = 6000 if k == 10000 else 2000
        print(f"-- {k} concurrent slow activities ({delay} ms each)")
        for client, prefix in clients:
            load.relay(f"{prefix}slow-{k}-r1", k, k,
                       ["--resource-port", sample_port, "--path", f"/slow/{delay}",
                        "--timeout-s", "120"], client=client)
    counts = {}
    plan = s.syscall_plan()
    if plan:
        # Counted over a whole process, so a run of one activity gives what starting and ending
        # cost; the summary takes it off.
        print(f"-- system calls ({tool}): floor, then relay; C:N = 1:1 {s.syscalls}")
        for c, n in [(1, 1)] + plan:
            tag = f"sys-c{c}-n{n}"
            for run_tag, client in [(f"floor-{tag}-r1", None)] + [
                    (f"{prefix}{tag}-r1", client) for client, prefix in clients]:
                path = os.path.join(load.dir(run_tag), "syscalls.txt")
                if client is None:
                    load.floor(run_tag, c, n, syscalls.prefix(tool, path))
                else:
                    load.relay(run_tag, c, n, ["--resource-port", load.nginx_port],
                               client=client, prefix=syscalls.prefix(tool, path), exit_wait_s=60)
                counts[run_tag] = syscalls.read_counts(path)
    instructions = {}
    counted = s.callgrind_plan()
    if counted and not callgrind.available():
        print("-- instructions: valgrind is missing (scripts/setup installs it)")
    elif counted:
        print(f"-- instructions (callgrind): C={CALLGRIND_C}, {counted[0]} then {counted[1]} "
              "activities")
        for n in counted:
            for client, prefix in clients:
                tag = f"{prefix}cg-c{CALLGRIND_C}-n{n}-r1"
                path = os.path.join(load.dir(tag), "callgrind.out")
                load.relay(tag, CALLGRIND_C, n, ["--resource-port", load.nginx_port],
                           client=client, prefix=callgrind.prefix(path), exit_wait_s=120,
                           accept_timeout_s=300)
                instructions[tag] = callgrind.read_total(path)
    return counts, instructions


def _system_calls(records, counts, prefix, c, n):
    """System calls per activity of the runs tagged PREFIX (one activity, then N at C)."""
    one = select(records, f"{prefix}sys-c1-n1")
    big = select(records, f"{prefix}sys-c{c}-n{n}")
    if not one or not big:
        return None
    line = big[0].get("relay", big[0].get("floor", {}))
    if line.get("n") != n or line.get("errors"):
        return None
    return syscalls.per_activity(counts.get(one[0]["tag"]), counts.get(big[0]["tag"]), n)


def _instructions(records, instructions, prefix, counted):
    """Instructions per activity of the runs tagged PREFIX, from the two callgrind runs."""
    if not counted:
        return None
    totals = []
    for n in counted:
        tag = f"{prefix}cg-c{CALLGRIND_C}-n{n}-r1"
        line = records.get(tag, {}).get("relay", {})
        ok = line.get("n") == n and line.get("errors") == 0
        totals.append(instructions.get(tag) if ok else None)
    return {"per_activity": callgrind.per_activity(*totals, *counted), "totals": totals,
            "activities": list(counted)}


def _client_figures(records, counts, prefix, concurrencies, plan, limits, clk_tck, runs_out,
                    instructions, counted):
    f = {"throughput": {}, "cpu_us_per_activity": {}, "syscalls": {}}
    everyone = []
    for c in concurrencies:
        relay = select(records, f"{prefix}relay-c{c}")
        everyone += relay
        direct = select(records, f"direct-c{c}")
        runs_out[f"c{c}"] = relay
        rp = med([num(r.get("relay", {}).get("per_second")) for r in relay])
        dp = limits.direct_rate[c]
        floor_cpu = limits.floor_cpu[c]
        errors = sum(max(0, r.get("relay", {}).get("errors", 1)) for r in relay) + sum(
            max(0, r.get("direct", {}).get("errors", 1)) for r in direct)
        ratio = rp / dp if rp and dp else None
        cpu, user = [], []
        for r in relay:
            t0, t1 = num(r.get("cpu_ticks_start")), num(r.get("cpu_ticks_end"))
            u0, u1 = num(r.get("user_ticks_start")), num(r.get("user_ticks_end"))
            n = num(r.get("relay", {}).get("n"))
            if t0 is not None and t1 is not None and n:
                cpu.append((t1 - t0) / clk_tck / n * 1e6)
            if u0 is not None and u1 is not None and n:
                user.append((u1 - u0) / clk_tck / n * 1e6)
        cpu_us = med(cpu)
        f["throughput"][c] = {"relay_per_second": rp, "direct_per_second": dp, "ratio": ratio,
                              "errors": errors,
                              "cpu_seconds_per_1000": None if cpu_us is None else cpu_us / 1000}
        vs = cpu_us / floor_cpu if cpu_us and floor_cpu else None
        f["cpu_us_per_activity"][c] = {"client": cpu_us, "client_user": med(user),
                                       "floor": floor_cpu,
                                       "floor_user": limits.floor_user[c],
                                       "ratio": vs}

    for c, n in plan:
        f["syscalls"][c] = _system_calls(records, counts, prefix, c, n)
    f["instructions"] = _instructions(records, instructions, prefix, counted)

    c1 = select(records, f"{prefix}relay-c1")
    p50 = med([num(r.get("relay", {}).get("p50_us")) for r in c1])
    p99 = med([num(r.get("relay", {}).get("p99_us")) for r in c1])
    d1 = select(records, "direct-c1") if 1 in concurrencies else []
    d50 = med([num(r.get("direct", {}).get("p50_us")) for r in d1])
    d99 = med([num(r.get("direct", {}).get("p99_us")) for r in d1])
    f["added_latency_c1"] = {
        "p50_us": p50 - d50 if p50 is not None and d50 is not None else None,
        "p99_us": p99 - d99 if p99 is not None and d99 is not None else None,
        "relay_p50_us": p50, "relay_p99_us": p99, "direct_p50_us": d50, "direct_p99_us": d99}

    f["idle_rss_kb"] = med([num(r.get("idle_rss_kb")) for r in everyone])
    f["idle_anon_kb"] = med([num(r.get("idle_anon_kb")) for r in everyone])

    f["peak_rss"] = {}
    for k in (1000, 10000):
        rs = select(records, f"{prefix}slow-{k}")
        runs_out[f"slow-{k}"] = rs
        r = rs[0] if rs else {}
        relay = r.get("relay", {})
        f["peak_rss"][k] = {"peak_rss_kb": num(r.get("hwm_kb")), "answered": relay.get("n"),
                            "errors": relay.get("errors"), "seconds": relay.get("seconds"),
                            "p50_us": relay.get("p50_us"), "p99_us": relay.get("p99_us"),
                            "ran": bool(rs)}

    connect, accept, probe, first = [], [], [], []
    for r in everyone:
        start, opened = r.get("start_unix_us"), r.get("relay", {}).get("ws_open_unix_us")
        accepted = r.get("relay", {}).get("tcp_accept_unix_us")
        if start and opened:
            connect.append((opened - start) / 1000)
        if start and accepted:
            accept.append((accepted - start) / 1000)
        probe.append(num(r.get("probe", {}).get("p50_us")))
        first.append(num(r.get("probe", {}).get("first_us")))
    conn, tls = med(connect), med(probe)
    tls_ms = None if tls is None else tls / 1000
    f["connect"] = {"start_to_connected_ms": conn, "bare_tls_ms": tls_ms,
                    "start_to_tcp_accept_ms": med(accept),
                    "bare_tls_first_ms": None if med(first) is None else med(first) / 1000,
                    "difference_ms": conn - tls_ms if conn is not None and tls_ms is not None
                    else None, "samples": connect}
    return f


def _rows(figs, names, concurrencies, plan, limits, counted):
    """The table's rows: (figure, target, {client: (value text, verdict or None)})."""
    rows = []

    def row(figure, target, value):
        rows.append((figure, target, {name: value(figs[name]) for name in names}))

    for c in concurrencies:
        def throughput(f, c=c):
            t = f["throughput"][c]
            ok = None
            if c in (16, 128):
                ok = t["ratio"] is not None and t["ratio"] >= 0.9 and t["errors"] == 0
            return (f"ratio {fmt(t['ratio'], '.2f')}, {fmt(t['relay_per_second'], '.0f')}/s, "
                    f"{t['errors']} errors", ok)
        row(f"throughput C={c} (direct {fmt(limits.direct_rate[c], '.0f')}/s)",
            ">= 0.90, no errors" if c in (16, 128) else "", throughput)

    if 1 in concurrencies:
        def latency(f):
            a = f["added_latency_c1"]
            return (f"p50 {fmt(a['p50_us'], '+.0f')} us, p99 {fmt(a['p99_us'], '+.0f')} us",
                    None if a["p50_us"] is None else a["p50_us"] < 150)
        row("added latency C=1", "p50 < 150 us", latency)

    for c in concurrencies:
        def cpu(f, c=c):
            v = f["cpu_us_per_activity"][c]
            ok = None
            if c == 16:
                ok = None if v["ratio"] is None else v["ratio"] <= 1.4
            return (f"{fmt(v['client'], '.1f', ' us')} (user {fmt(v['client_user'], '.0f')}), "
                    f"{fmt(v['ratio'], '.2f', ' x floor')}", ok)
        row(f"CPU per activity C={c} (floor {fmt(limits.floor_cpu[c], '.1f', ' us')}, "
            f"user {fmt(limits.floor_user[c], '.1f')})",
            "<= 1.4 x floor" if c == 16 else "", cpu)
        if c == 16:
            def user(f, c=c):
                v = f["cpu_us_per_activity"][c]["client_user"]
                return fmt(v, ".1f", " us"), None if v is None else v <= 18
            row(f"user-space CPU per activity C={c} "
                f"(floor {fmt(limits.floor_user[c], '.1f', ' us')})", "<= 18 us", user)

    if counted:
        def instructions(f):
            v = f["instructions"]
            x = None if v is None else v["per_activity"]
            return (fmt(None if x is None else x / 1000, ".1f", " k"),
                    None if x is None else x <= 40000)
        row(f"instructions per activity C={CALLGRIND_C} (callgrind, N={counted[0]} and "
            f"{counted[1]})", "<= 40 k", instructions)

    for c, n in plan:
        fs = limits.floor_syscalls.get(c)

        def calls(f, c=c):
            v = f["syscalls"].get(c)
            x = None if v is None else v["per_activity"]
            return fmt(x, ".2f"), (None if x is None else x <= 11) if c == 16 else None
        row(f"system calls per activity C={c}, N={n} "
            f"(floor {fmt(None if fs is None else fs['per_activity'], '.2f')})",
            "<= 11" if c == 16 else "", calls)

    def idle(f):
        v = f["idle_rss_kb"]
        return (fmt(None if v is None else v / 1024, ".1f", " MB"),
                None if v is None else v <= 8 * 1024)
    row("idle RSS after connecting", "<= 8 MB", idle)

    def anon(f):
        v = f["idle_anon_kb"]
        return (fmt(None if v is None else v / 1024, ".2f", " MB"),
                None if v is None else v <= 3 * 1024)
    row("idle private (anonymous) memory after connecting", "<= 3 MB", anon)

    for k in (1000, 10000):
        if not any(figs[name]["peak_rss"][k]["ran"] for name in names):
            continue

        def peak(f, k=k):
            p = f["peak_rss"][k]
            hwm = p["peak_rss_kb"]
            answered = p["answered"] == k and p["errors"] == 0
            ok = None
            if k == 10000:
                ok = hwm is not None and hwm <= 40 * 1024 and answered
            errors = p["errors"] if p["errors"] is not None else "n/a"
            return (f"{fmt(None if hwm is None else hwm / 1024, '.1f', ' MB')}, "
                    f"{p['answered'] or 0} answered, {errors} errors, "
                    f"{fmt(num(p['seconds']), '.1f', ' s')}", ok)
        row(f"peak RSS, {k:,} slow activities at once",
            "<= 40 MB, all answered" if k == 10000 else "", peak)

    def connect(f):
        v = f["connect"]
        d = v["difference_ms"]
        return (f"{fmt(v['start_to_connected_ms'], '.2f', ' ms')} (TCP at "
                f"{fmt(v['start_to_tcp_accept_ms'], '.1f')}), TLS alone "
                f"{fmt(v['bare_tls_ms'], '.2f', ' ms')}, {fmt(d, '+.2f', ' ms')}",
                None if d is None else d <= 8)
    row("exec to session open vs bare TLS", "within 8 ms", connect)
    return rows


def table(rows, names):
    """The rows laid out in columns two spaces apart, with a head line."""
    cells = [("figure", "target") + tuple(names)] + [
        (fig, tgt) + tuple(v[n][0] + ("" if v[n][1] is None else "  " + verdict(v[n][1]))
                           for n in names) for fig, tgt, v in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(cells[0]))]
    return ["  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip() for r in cells]


def summarise(records, counts, micro_results, *, client, baseline, plan, tool, clk_tck,
              instructions=None, callgrind_plan=()):
    """(results, summary lines) of a default run from its records, the system-call and
    instruction counts by tag and the micro-benchmarks' results."""
    results = {"mode": "bench", "figures": {}, "runs": {}}
    clients = [("new", "")] + ([("baseline", "base-")] if baseline else [])
    results["clients"] = {"new": client}
    if baseline:
        results["clients"]["baseline"] = baseline
    concurrencies = sorted({int(tag.split("-")[1][1:]) for tag in records
                            if tag.startswith("direct-c") and "-r" in tag[len("direct-c"):]})

    # The floor and the limit, shared by both clients.
    limits = Limits({}, {}, {}, {})
    shared = {}
    for c in concurrencies:
        direct = select(records, f"direct-c{c}")
        floor = select(records, f"floor-c{c}")
        limits.direct_rate[c] = med([num(r.get("direct", {}).get("per_second")) for r in direct])
        good = [r["floor"] for r in floor if r.get("floor", {}).get("errors") == 0]
        limits.floor_cpu[c] = med([num(r.get("cpu_us_per_activity")) for r in good])
        limits.floor_user[c] = med([num(r.get("user_s")) / r["n"] * 1e6 for r in good
                                    if num(r.get("user_s")) is not None and r.get("n")])
        shared[f"c{c}"] = {"direct": direct, "floor": floor,
                           "direct_per_second": limits.direct_rate[c],
                           "floor_cpu_us": limits.floor_cpu[c]}
    for c, n in plan:
        limits.floor_syscalls[c] = _system_calls(records, counts, "floor-", c, n)
        shared.setdefault(f"c{c}", {})["floor_syscalls"] = limits.floor_syscalls[c]
    results["runs"]["shared"] = shared

    figs = {}
    for name, prefix in clients:
        figs[name] = _client_figures(records, counts, prefix, concurrencies, plan, limits,
                                     clk_tck, results["runs"].setdefault(name, {}),
                                     instructions or {}, callgrind_plan)

    names = [name for name, _ in clients]
    lines = table(_rows(figs, names, concurrencies, plan, limits, callgrind_plan), names)
    for c, n in plan:
        counted = [("floor", limits.floor_syscalls.get(c))] + [
            (name, figs[name]["syscalls"].get(c)) for name in names]
        for label, v in counted:
            if v:
                top = ", ".join(f"{k} {x:.2f}" for k, x in list(v["by_name"].items())[:10])
                lines.append(f"system calls per activity C={c}, {label}: {top}")

    results["figures"] = figs["new"]
    if baseline:
        results["baseline_figures"] = figs["baseline"]
    results["figures"]["floor_cpu_us_per_activity"] = limits.floor_cpu
    results["figures"]["floor_syscalls"] = limits.floor_syscalls
    results["syscall_tool"] = tool
    results["micro"], micro_lines = micro.summarise(micro_results)
    lines += micro_lines
    return results, lines
