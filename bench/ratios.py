#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Library against OpenCV and against a plain copy, from runs of echo_bench.

Reads the program's JSON output (--benchmark_out=FILE --benchmark_out_format=json)
from one or more runs and prints one table per processor and kernel set (the
program records both in the run's context; bench/run.sh runs it once per
set), then the per-call dispatch cost on an 8x8 frame:

- speed-up = OpenCV time / library time (above 1 the library is faster), with
  the goal where there is one;
- x copy = library time / the time of a plain copy of the same frame (the
  floor of a one-pass filter), for the filters on 1 thread.

Times are medians over every repetition of every run of the same set (runs
of several processes are pooled, so the median spans all of them); a file
holding only aggregates contributes its median aggregates.

    python3 bench/ratios.py FILE.json [FILE.json ...] [--markdown]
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
COPY = "copy"
# Order of the tables: the widest set first.
SET_ORDER = ["AVX512", "AVX2", "SSE2"]

# Speed-up goals (OpenCV time / library time), by (operation, frame size, threads).
GOALS = {
    ("median", 2048, 1): 1.5,
    ("convolution", 2048, 1): 1.3,
    ("convolution", 2048, 8): 3.0,
    ("convolution", 512, 1): 1.0,
    ("gray_log", 512, 1): 1.0,
    ("scan_conversion", 512, 1): 3.5,
    ("chain_convolution", 512, 1): 1.5,
    ("chain_median", 512, 1): 1.5,
}
# Stretch goal: these filters at 1 thread within this factor of the copy.
COPY_GOAL = 1.5
COPY_GOAL_ROWS = [("convolution", 2048), ("median", 2048)]

TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def parse_name(run_name):
    """'median/library/size:512/thr:8/real_time' -> ('median', 'library', 512, 8); None for
    a benchmark without a frame size and thread count (the hand-off figures)."""
    parts = run_name.split("/")
    args = dict(p.split(":", 1) for p in parts[2:] if ":" in p)
    if "size" not in args or "thr" not in args:
        return None
    return parts[0], parts[1], int(args["size"]), int(args["thr"])


class Group:
    """The runs of one processor and kernel set."""

    def __init__(self, processor, kernel_set):
        self.processor = processor
        self.kernel_set = kernel_set
        self.runs = 0
        self.dates = []
        self.loads = []
        self.cpus = None
        self.singles = {}
        self.aggregates = {}
        self.errors = {}

    def add(self, data):
        context = data.get("context", {})
        self.runs += 1
        self.dates.append(context.get("date", ""))
        if context.get("load_avg"):
            self.loads.append(context["load_avg"][0])
        self.cpus = context.get("num_cpus", self.cpus)
        for b in data.get("benchmarks", []):
            key = parse_name(b.get("run_name", b["name"]))
            if key is None:
                continue
            if b.get("error_occurred"):
                self.errors[key] = b.get("error_message", "")
                continue
            us = b["real_time"] * TO_US[b.get("time_unit", "ns")]
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    self.aggregates.setdefault(key, []).append(us)
            else:
                self.singles.setdefault(key, []).append(us)

    def medians(self):
        """{(operation, implementation, size, threads): median µs, or 'error: ...'}."""
        out = {}
        for key in set(self.singles) | set(self.aggregates):
            out[key] = statistics.median(self.singles.get(key) or self.aggregates[key])
        for key, message in self.errors.items():
            out[key] = "error: " + message
        return out

    def repetitions(self):
        counts = [len(v) for v in self.singles.values()]
        return max(counts) if counts else 0


def load(paths):
    """The groups of runs, by (processor, kernel set), widest set first."""
    groups = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        context = data.get("context", {})
        key = (context.get("processor", "unknown processor"),
               context.get("instruction_set", "unknown set"))
        groups.setdefault(key, Group(*key)).add(data)
    return sorted(groups.values(), key=lambda g: (
        g.processor, SET_ORDER.index(g.kernel_set) if g.kernel_set in SET_ORDER else len(SET_ORDER)))


def fmt(value):
    if isinstance(value, str):
        return "ERROR"
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 1:
        return f"{value:.1f}"
    return f"{value:.3f}"


def is_time(value):
    return isinstance(value, float) and value > 0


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


def goal_text(goal, value, at_least):
    if goal is None:
        return ""
    if value is None:
        return f"{'≥' if at_least else '≤'} {goal:g}"
    met = value >= goal if at_least else value <= goal
    return f"{'≥' if at_least else '≤'} {goal:g} {'met' if met else 'MISSED'}"


def report(group, markdown):
    medians = group.medians()
    ops = sorted({k[0] for k in medians} - set(DISPATCH) - {COPY},
                 key=lambda o: (ORDER.index(o) if o in ORDER else len(ORDER), o))
    copies = {k[2]: v for k, v in medians.items() if k[0] == COPY}
    rows = []
    for op in ops:
        for (o, impl, size, thr), lib in sorted(medians.items(), key=lambda kv: kv[0][2:]):
            if o != op or impl != "library":
                continue
            peer = medians.get((op, "opencv", size, thr))
            frame = "64x500 to 512x512" if op.startswith(("scan", "chain")) else f"{size}x{size}"
            speed_up = peer / lib if is_time(lib) and is_time(peer) else None
            copy = copies.get(size)
            over_copy = (lib / copy if thr == 1 and frame == f"{size}x{size}" and is_time(lib)
                         and is_time(copy) else None)
            rows.append([op, frame, str(thr), fmt(lib), fmt(peer) if peer is not None else "-",
                         f"{speed_up:.2f}" if speed_up is not None else "-",
                         goal_text(GOALS.get((op, size, thr)), speed_up, True),
                         f"{over_copy:.2f}" if over_copy is not None else ""])

    drows = []
    for op in DISPATCH:
        base = medians.get((op, "library", 8, 0))
        peer = medians.get((op, "opencv", 8, 1))
        for thr, label in ((0, "no pool"), (1, "pool of 1"), (8, "pool of 8")):
            lib = medians.get((op, "library", 8, thr))
            if lib is None:
                continue
            over = fmt(lib - base) if thr and is_time(lib) and is_time(base) else "-"
            drows.append([op, label, fmt(lib), over, fmt(peer) if peer is not None else "-"])

    head = f"{group.processor}, kernel set {group.kernel_set}"
    print(("### " if markdown else "== ") + head)
    print()
    details = f"echo_bench {min(group.dates)[:10] if group.dates else ''}"
    details += f", {group.runs} run{'s' if group.runs != 1 else ''}"
    reps = group.repetitions()
    details += f", {reps} repetition{'s' if reps != 1 else ''} of each benchmark pooled"
    if group.cpus:
        details += f", {group.cpus} CPUs"
    if group.loads:
        low, high = min(group.loads), max(group.loads)
        details += (f", load average {low:.1f} at the start" if group.runs == 1 else
                    f", load average {low:.1f} to {high:.1f} at the starts")
    print(details + ("." if reps > 1 else
                     " (a check that each benchmark runs; the figures are no measurement)."))
    print("Median wall-clock time per call (µs); speed-up = OpenCV time / library time "
          "(above 1 the library is faster); x copy = library time / a plain copy of the same "
          "frame on 1 thread.")
    print()
    print(table(["operation", "frame", "threads", "library µs", "OpenCV µs", "speed-up", "goal",
                 "x copy"], rows, markdown))
    print()
    if copies:
        print("Copy floor (memcpy of the frame, 1 thread): " +
              ", ".join(f"{s}x{s} {fmt(v)} µs" for s, v in sorted(copies.items())) + ".")
        stretch = []
        for op, size in COPY_GOAL_ROWS:
            lib = medians.get((op, "library", size, 1))
            copy = copies.get(size)
            if is_time(lib) and is_time(copy):
                stretch.append(f"{op} {lib / copy:.2f}x "
                               f"({'met' if lib / copy <= COPY_GOAL else 'missed'})")
        if stretch:
            print(f"Stretch goal, within {COPY_GOAL:g}x of the copy at 1 thread on 2048x2048: " +
                  ", ".join(stretch) + ".")
        print()
    if drows:
        print("Dispatch cost on an 8x8 frame (overhead = time minus the no-pool time; OpenCV on "
              "1 thread)")
        print()
        print(table(["operation", "library run", "library µs", "overhead µs", "OpenCV µs"],
                    drows, markdown))
        print()
    for key, value in sorted(medians.items()):
        if isinstance(value, str):
            print(f"{group.kernel_set} {'/'.join(map(str, key))}: {value}", file=sys.stderr)
    return any(isinstance(v, str) for v in medians.values())


def main(argv):
    markdown = "--markdown" in argv
    paths = [a for a in argv if not a.startswith("--")]
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    groups = load(paths)
    if not any(g.medians() for g in groups):
        print("no benchmark results in " + " ".join(paths), file=sys.stderr)
        return 1
    failed = False
    for group in groups:
        failed = report(group, markdown) or failed
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
