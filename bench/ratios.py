#!/usr/bin/env python3
"""Library against OpenCV from one run of echo_bench.

Reads the program's JSON output (--benchmark_out=FILE --benchmark_out_format=json)
and prints, for every benchmark that has a peer, the library's and OpenCV's
median wall-clock time per call and their ratio (library / OpenCV: above 1
the library is slower), then the per-call dispatch cost on an 8x8 frame.

Medians are the run's median aggregates when it had repetitions; a run of one
repetition (the smoke run) uses its single measurement.

    python3 bench/ratios.py build/bench/echo_bench-full.json [--markdown]
"""

import json
import statistics
import sys

# Order of the rows; operations not listed follow in name order.
ORDER = [
    "median",
    "convolution",
    "gray_log",
    "gray_linear",
    "scan_conversion",
    "chain_convolution",
    "chain_median",
]
DISPATCH = ["dispatch_convolution", "dispatch_gray_log"]

TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def parse_name(run_name):
    """'median/library/size:512/thr:8/real_time' -> ('median', 'library', 512, 8)."""
    parts = run_name.split("/")
    args = dict(p.split(":", 1) for p in parts[2:] if ":" in p)
    return parts[0], parts[1], int(args["size"]), int(args["thr"])


def load(path):
    """{(operation, implementation, size, threads): median µs or 'error'}, and the run's context."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    medians = {}
    singles = {}
    for b in data.get("benchmarks", []):
        key = parse_name(b.get("run_name", b["name"]))
        if b.get("error_occurred"):
            medians[key] = "error: " + b.get("error_message", "")
            continue
        us = b["real_time"] * TO_US[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians.setdefault(key, us)
        else:
            singles.setdefault(key, []).append(us)
    for key, values in singles.items():
        medians.setdefault(key, statistics.median(values))
    return medians, data.get("context", {})


def fmt(value):
    if isinstance(value, str):
        return "ERROR"
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 1:
        return f"{value:.1f}"
    return f"{value:.3f}"


def ratio(lib, peer):
    if isinstance(lib, float) and isinstance(peer, float) and peer > 0:
        return f"{lib / peer:.2f}"
    return "-"


def table(headers, rows, markdown):
    if markdown:
        lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---:" for _ in headers) + "|"]
        lines += ["| " + " | ".join(r) + " |" for r in rows]
        lines[1] = "|---" + lines[1][5:]  # first column left-aligned
        return "\n".join(lines)
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h)
              for i, h in enumerate(headers)]
    out = ["  ".join(h.ljust(widths[0]) if i == 0 else h.rjust(widths[i])
                     for i, h in enumerate(headers))]
    for r in rows:
        out.append("  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i])
                             for i, c in enumerate(r)))
    return "\n".join(out)


def main(argv):
    markdown = "--markdown" in argv
    paths = [a for a in argv if not a.startswith("--")]
    if len(paths) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    medians, context = load(paths[0])
    if not medians:
        print("no benchmark results in " + paths[0], file=sys.stderr)
        return 1

    ops = sorted({k[0] for k in medians} - set(DISPATCH),
                 key=lambda o: (ORDER.index(o) if o in ORDER else len(ORDER), o))
    rows = []
    for op in ops:
        for (o, impl, size, thr), lib in sorted(medians.items(), key=lambda kv: kv[0][2:]):
            if o != op or impl != "library":
                continue
            peer = medians.get((op, "opencv", size, thr), "")
            frame = "64x500 to 512x512" if op.startswith(("scan", "chain")) else f"{size}x{size}"
            rows.append([op, frame, str(thr), fmt(lib), fmt(peer) if peer != "" else "-",
                         ratio(lib, peer)])

    drows = []
    for op in DISPATCH:
        base = medians.get((op, "library", 8, 0))
        peer = medians.get((op, "opencv", 8, 1), "")
        for thr, label in ((0, "no pool"), (1, "pool of 1"), (8, "pool of 8")):
            lib = medians.get((op, "library", 8, thr))
            if lib is None:
                continue
            over = (fmt(lib - base) if thr and isinstance(lib, float) and isinstance(base, float)
                    else "-")
            drows.append([op, label, fmt(lib), over, fmt(peer) if peer != "" else "-"])

    head = f"echo_bench {context.get('date', '')}"
    if context.get("num_cpus"):
        head += f", {context['num_cpus']} CPUs"
    if context.get("load_avg"):
        head += f", load average {context['load_avg'][0]:.1f} at the start"
    print(head)
    print(f"Library against OpenCV: median wall-clock time per call (µs); ratio = library / OpenCV, above 1 the library is slower")
    print()
    print(table(["operation", "frame", "threads", "library µs", "OpenCV µs", "ratio"], rows, markdown))
    if drows:
        print()
        print("Dispatch cost on an 8x8 frame (overhead = time minus the no-pool time; OpenCV on 1 thread)")
        print()
        print(table(["operation", "library run", "library µs", "overhead µs", "OpenCV µs"],
                    drows, markdown))
    errors = [k for k, v in medians.items() if isinstance(v, str)]
    for k in errors:
        print(f"{'/'.join(map(str, k))}: {medians[k]}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
