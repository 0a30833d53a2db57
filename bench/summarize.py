#!/usr/bin/env python3
"""Turns the JSON files of the benchmark programs into one markdown summary.

Every figure stands beside a baseline measured in the same run, with the ratio between them,
because the machines are shared and absolute times drift from run to run. A row run several
times (--benchmark_repetitions) shows the median of its repetitions.

    summarize.py [--out FILE] [--smoke] results/*.json
"""

import argparse
import json
import os
import re
import statistics
import sys
from datetime import datetime, timezone

SUFFIX = re.compile(r"/(real_time|manual_time|iterations:\d+|min_time:[0-9.]+s?|repeats:\d+)")

TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def clean(name):
    return SUFFIX.sub("", name)


def load(paths):
    """Every row's repetitions, as one run each whose figures are their medians."""
    reps, contexts = {}, []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"summarize: {path}: {e}", file=sys.stderr)
            continue
        contexts.append(data.get("context", {}))
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            reps.setdefault(clean(b.get("run_name") or b["name"]), []).append(b)
    return {name: median_run(runs) for name, runs in reps.items()}, contexts


def median_run(runs):
    """One run standing for the repetitions of a row: each number the median of the repetitions
    that did not fail (a single slow one under load moves nothing), the rest from the first of
    them; the first failure when every repetition failed."""
    good = [b for b in runs if not b.get("error_occurred")]
    if not good:
        return runs[0]
    out = dict(good[0])
    for key, value in good[0].items():
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            continue
        values = [b[key] for b in good
                  if isinstance(b.get(key), (int, float)) and not isinstance(b.get(key), bool)]
        out[key] = statistics.median(values)
    out["repetitions_used"] = len(good)
    return out


# --- figures ---------------------------------------------------------------------------------

def per_op_us(b):
    if b.get("error_occurred"):
        return None
    return b["real_time"] * TO_US.get(b.get("time_unit", "ns"), 1e-3)


def counter(key):
    def get(b):
        if b.get("error_occurred"):
            return None
        v = b.get(key)
        return float(v) if v is not None else None
    return get


def fmt_us(v):
    if v is None:
        return "—"
    if v >= 10000:
        return f"{v / 1000:.1f} ms"
    if v >= 100:
        return f"{v:.0f} µs"
    if v >= 10:
        return f"{v:.1f} µs"
    return f"{v:.2f} µs"


def fmt_rate(v, unit):
    if v is None:
        return "—"
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if v >= scale:
            return f"{v / scale:.2f} {prefix}{unit}/s"
    return f"{v:.1f} {unit}/s"


def fmt_bytes(v):
    if v is None:
        return "—"
    for scale, unit in ((1 << 20, "MiB"), (1 << 10, "KiB")):
        if v >= scale:
            return f"{v / scale:.1f} {unit}"
    return f"{v:.0f} B"


# metric name -> (getter, formatter, higher_is_better)
METRICS = {
    "time": (per_op_us, fmt_us, False),
    "bytes/s": (counter("bytes_per_second"), lambda v: fmt_rate(v, "B"), True),
    "msgs/s": (counter("items_per_second"), lambda v: fmt_rate(v, "msg"), True),
    "p50": (counter("p50_us"), fmt_us, False),
    "p99": (counter("p99_us"), fmt_us, False),
    "rss": (counter("bytes"), fmt_bytes, False),
}


# --- the table -------------------------------------------------------------------------------
# (section, label, measured, baseline, metric, ratio)
# ratio "cost": measured cost over baseline cost (1.0 = as cheap as the baseline; 2.0 = twice
# the cost); "speedup": measured throughput over baseline throughput.

def row_layout():
    rows = []
    s = ("1. Small messages through the module vs the MQI calls it makes, called directly: MQPUT, "
         "MQGET under syncpoint, MQCMIT (in-process store)")
    for size, label in ((64, "64 B"), (1024, "1 KB")):
        rows.append((s, f"{label} put + get, time per message", f"small/module/{size}",
                     f"small/mqi_syncpoint/{size}", "time", "cost"))
    for size, label in ((64, "64 B"), (1024, "1 KB")):
        rows.append((s, f"{label}, vs MQPUT + MQGET without syncpoint (the older baseline)",
                     f"small/module/{size}", f"small/mqi/{size}", "time", "cost"))
    for size, label in ((64, "64 B"), (1024, "1 KB")):
        rows.append((s, f"{label}, what the syncpoint and MQCMIT cost the bare pair",
                     f"small/mqi_syncpoint/{size}", f"small/mqi/{size}", "time", "cost"))
    s = "2. Large messages through the module vs memcpy of the same bytes, 4 times (the fewest copies)"
    for size, label in ((1 << 20, "1 MB"), (10 << 20, "10 MB")):
        rows.append((s, f"{label} sent and received whole, throughput", f"large/module/{size}",
                     f"large/memcpy4/{size}", "bytes/s", "cost"))
    s = "3. Background delivery (put on a thread to Process() on the main thread) vs a bare MQGET wake-up"
    rows.append((s, "latency p50", "delivery/listener", "delivery/mqget_wakeup", "p50", "cost"))
    rows.append((s, "latency p99", "delivery/listener", "delivery/mqget_wakeup", "p99", "cost"))
    rows.append((s, "latency p50, vs a wake-up of a get under syncpoint + MQCMIT (as the listener receives)",
                 "delivery/listener", "delivery/mqget_wakeup_syncpoint", "p50", "cost"))
    rows.append((s, "latency p99, vs a wake-up of a get under syncpoint + MQCMIT (as the listener receives)",
                 "delivery/listener", "delivery/mqget_wakeup_syncpoint", "p99", "cost"))
    for pct in ("p50", "p99"):
        rows.append((s, f"latency {pct}, vs the same get then a post to the main thread (both wake-ups, "
                     "nothing of the module)", "delivery/listener", "delivery/mqget_post", pct, "cost"))
    s = "4. Scale: sender/receiver pairs, each with its own connections, vs one pair (speed-up)"
    for layout, label in (("one_queue", "one queue"), ("own_queues", "a queue per pair")):
        for n in (1, 2, 4, 8):
            rows.append((s, f"{label}, {n} pair{'s' if n > 1 else ''}", f"scale/{layout}/{n}",
                         f"scale/{layout}/1", "msgs/s", "speedup"))
    s = "5. Get for this host with messages for other hosts on the same queue vs an otherwise empty queue"
    for store, label in (("memory", "in-process"), ("file", "machine-local file"),
                         ("pg", "PostgreSQL")):
        for n in (0, 1000, 10000, 100000):
            rows.append((s, f"{label}, {n:,} others, get", f"depth/{store}/{n}",
                         f"depth/{store}/0", "time", "cost"))
    s = ("5b. PostgreSQL, a get from 100,000 messages by a connection that made its statements while the "
         "queue was empty vs by a fresh connection")
    rows.append((s, "MQGET by nothing, no wait", "backlog/pg/prepared_on_empty", "backlog/pg/fresh", "time",
                 "cost"))
    s = "6. Stores: MQPUT + MQGET of 1 KB vs the raw cost of the store's own engine"
    for store, label, engine in (("memory", "in-process", "engine/memory"),
                                 ("file", "machine-local file", "engine/sqlite"),
                                 ("pg", "PostgreSQL", "engine/libpq")):
        for pers in ("persistent", "nonpersistent"):
            rows.append((s, f"{label}, {pers.replace('non', 'non-')}", f"store/{store}/{pers}",
                         f"{engine}/{pers}", "time", "cost"))
    s = "6b. File store, several processes on one queue, vs as many processes of bare SQLite (throughput)"
    for pers in ("persistent", "nonpersistent"):
        for n in (4, 16, 32):
            rows.append((s, f"{n} processes, {pers.replace('non', 'non-')}",
                         f"procs/file/{pers}/{n}", f"procs/sqlite/{pers}/{n}", "msgs/s", "cost"))
    s = "7. Resident memory"
    rows.append((s, "extra peak for a 10 MB round trip vs the received copy alone",
                 "memory/round_trip_10MB", "memory/round_trip_10MB_floor", "rss", "cost"))
    rows.append((s, "extra peak for a 100 MiB round trip on the file store (persistent queue) vs the "
                 "received copy alone", "memory/round_trip_100MiB_file", "memory/round_trip_100MiB_floor",
                 "rss", "cost"))
    rows.append((s, "extra peak for a 100 MiB round trip on PostgreSQL (persistent queue, durable server) vs "
                 "the received copy alone", "memory/round_trip_100MiB_pg", "memory/round_trip_100MiB_floor",
                 "rss", "cost"))
    rows.append((s, "extra peak while a 100 MiB message is sent (file store) vs what a send may keep "
                 "to put it again (256 pieces)", "memory/send_100MiB_file", "memory/send_kept_bound",
                 "rss", "cost"))
    rows.append((s, "per idle connection of the module vs a bare MQCONN", "memory/idle_connexion",
                 "memory/idle_mqconn", "rss", "cost"))
    rows.append((s, "per idle connection with a listener vs a bare MQCONN",
                 "memory/idle_listener", "memory/idle_mqconn", "rss", "cost"))
    for first, server, setting in (
            (8, "durable", "durable server (fsync, full_page_writes, synchronous_commit on)"),
            (10, "fast", "fast server (fsync, full_page_writes, synchronous_commit off)")):
        s = (f"{first}. PostgreSQL, {setting}: hosts (a process each, sending 1 KB persistent messages to "
             "itself on one queue) vs a hand-written libpq queue in the same run that notifies no one, as no one "
             "waits (ratio: share of its throughput)")
        for n in (1, 4, 16, 32):
            for path, label in (("mqi", "through the MQI"),
                                ("mqisync", "through the MQI, get under syncpoint + MQCMIT"),
                                ("driver", "through the driver")):
                rows.append((s, f"{n} host{'s' if n > 1 else ''}, {label}", f"pghosts/{server}/{path}/{n}",
                             f"pghosts/{server}/bare/{n}", "msgs/s", "speedup"))
        rows.append((s, "8 MiB segmented messages of incompressible bytes, 1 host, durable on both sides "
                     "(queue defined persistent, logged table), through the driver, vs the same rows bare",
                     f"pgseg/{server}/driver", f"pgseg/{server}/bare", "bytes/s", "speedup"))
        s = (f"{first + 1}. PostgreSQL, {setting}: the driver's cost over the MQI's, and 16 hosts over one host")
        for n in (1, 4, 16, 32):
            rows.append((s, f"{n} host{'s' if n > 1 else ''}, driver cost vs the MQI calls it makes "
                         "(get under syncpoint, MQCMIT)", f"pghosts/{server}/driver/{n}",
                         f"pghosts/{server}/mqisync/{n}", "msgs/s", "cost"))
        for n in (1, 4, 16):
            rows.append((s, f"{n} host{'s' if n > 1 else ''}, driver cost vs the MQI without syncpoint "
                         "(the older baseline)", f"pghosts/{server}/driver/{n}",
                         f"pghosts/{server}/mqi/{n}", "msgs/s", "cost"))
        for path, label in (("bare", "bare libpq queue"), ("mqi", "through the MQI"), ("driver", "through the driver")):
            rows.append((s, f"16 hosts vs 1, {label} (speed-up)", f"pghosts/{server}/{path}/16",
                         f"pghosts/{server}/{path}/1", "msgs/s", "speedup"))
    s = "12. Receiving under syncpoint (MQGET + MQCMIT) vs the same get without, 1 KB non-persistent"
    for store, label in (("memory", "in-process"), ("file", "machine-local file"),
                         ("pg", "PostgreSQL")):
        rows.append((s, f"{label}, put + get + commit", f"syncpoint/{store}",
                     f"store/{store}/nonpersistent", "time", "cost"))
    s = ("13. MQDISC of a connection with many open handles vs an MQCLOSE of each of them "
         "(in-process store; handles given back per second)")
    for n, label in ((1000, "1 000"), (100000, "100 000")):
        rows.append((s, f"{label} handles", f"handles/disc/{n}", f"handles/close/{n}",
                     "msgs/s", "cost"))
    s = ("14. File store, 8 MiB messages of incompressible bytes, durable on both sides (queue defined "
         "persistent; bare SQLite: WAL, synchronous=FULL)")
    rows.append((s, "through the driver (one unit of work each way) vs the same 50000-byte rows in one "
                 "transaction and one DELETE ... RETURNING", "fileseg/driver", "fileseg/bare", "bytes/s",
                 "speedup"))
    return rows


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return ""


def ratio(m, b, kind, higher_better):
    if m is None or b is None or m == 0 or b == 0:
        return "—"
    if kind == "speedup":
        r = m / b
    else:
        r = (b / m) if higher_better else (m / b)
    return f"{r:.2f}×"


def short(text, limit=140):
    text = " ".join(text.replace("|", "/").split())
    return text if len(text) <= limit else text[: limit - 1] + "…"


def why(b):
    if b is None:
        return "not run"
    if b.get("error_occurred"):
        return "skipped: " + short(b.get("error_message", ""))
    return ""


def render(runs, contexts, smoke):
    out = []
    ctx = contexts[0] if contexts else {}
    date = ctx.get("date") or datetime.now(timezone.utc).isoformat(timespec="seconds")
    out.append("# Benchmark summary")
    out.append("")
    out.append(f"- date: {date}")
    out.append(f"- host: {ctx.get('host_name', '?')}, {ctx.get('num_cpus', '?')} CPUs at "
               f"{ctx.get('mhz_per_cpu', '?')} MHz"
               + (", CPU scaling on" if ctx.get("cpu_scaling_enabled") else ""))
    load_avg = ctx.get("load_avg")
    if load_avg:
        out.append(f"- load average at start: {', '.join(f'{x:.2f}' for x in load_avg)}")
    cpu = cpu_model()
    if cpu:
        out.append(f"- CPU: {cpu}; nproc {os.cpu_count()}")
    out.append(f"- Google Benchmark library build: {ctx.get('library_build_type', '?')} "
               "(the library's own; the code measured is built RelWithDebInfo)")
    counts = sorted({b.get("repetitions_used", 1) for b in runs.values()
                     if not b.get("error_occurred")})
    if counts and counts[-1] > 1:
        span = str(counts[-1]) if len(counts) == 1 else f"{counts[0]} to {counts[-1]}"
        out.append(f"- figures: the median of {span} repetitions of each benchmark")
    if smoke:
        out.append("")
        out.append("**Smoke run**: every benchmark ran once on a minimal workload; the figures "
                   "below only show that each path runs, not what it costs.")
    out.append("")
    out.append("Ratio: the figure's cost over the baseline's (1.00× = as cheap as the baseline), "
               "except where a section says otherwise (scale rows: the throughput over one pair's; "
               "PostgreSQL host rows: the share of the bare queue's throughput).")

    used = set()
    section = None
    for sec, label, mname, bname, metric, kind in row_layout():
        if sec != section:
            section = sec
            out.append("")
            out.append(f"## {sec}")
            out.append("")
            out.append("| Case | Figure | Baseline | Ratio | Note |")
            out.append("|---|---|---:|---:|---|")
        get, fmt, higher = METRICS[metric]
        m, b = runs.get(mname), runs.get(bname)
        used.update((mname, bname))
        mv = get(m) if m else None
        bv = get(b) if b else None
        note = why(m) or (f"baseline {why(b)}" if why(b) else "")
        label_text = (m or {}).get("label") or ""
        if label_text and not note:
            note = label_text
        out.append(f"| {label} | {fmt(mv)} | {fmt(bv)} | {ratio(mv, bv, kind, higher)} | {note} |")

    rest = [n for n in sorted(runs) if n not in used]
    if rest:
        out.append("")
        out.append("## Other measurements")
        out.append("")
        out.append("| Benchmark | Time per iteration | Counters |")
        out.append("|---|---:|---|")
        skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
                "iterations", "real_time", "cpu_time", "time_unit", "family_index",
                "per_family_instance_index", "label", "error_occurred", "error_message",
                "aggregate_name", "aggregate_unit", "repetitions_used"}
        for n in rest:
            b = runs[n]
            if b.get("error_occurred"):
                out.append(f"| {n} | — | skipped: {short(b.get('error_message', ''))} |")
                continue
            cs = ", ".join(f"{k}={v:.4g}" for k, v in b.items()
                           if k not in skip and isinstance(v, (int, float)))
            out.append(f"| {n} | {fmt_us(per_op_us(b))} | {cs} |")
    out.append("")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", help="write the summary here (default: standard output)")
    ap.add_argument("--smoke", action="store_true", help="mark the figures as a smoke run")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    runs, contexts = load(args.files)
    text = render(runs, contexts, args.smoke)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
