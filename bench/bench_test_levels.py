"""Benchmark of ttest_rs and ranktest_rs by level, and of the k-sample rank test with many groups
(a benchmark, not a test).

Measures, on 50 strata x 20 PSUs with an FPC:
1. 1 million rows: ttest_rs (two-sample, one-sample) and ranktest_rs (Wilcoxon two-sample,
   Kruskal-Wallis with 4 groups), each by an Int64 column of 10, 100 and 1,000 levels (and by the
   same levels as a String column), against the same call without by_col (targets: at most 2x,
   2x and 3x). Two measures: wall-clock medians of the calls taken in turn, round after round;
   and the medians of the process CPU time of the same calls in a child process bound to one
   CPU, which counts the work done and is less moved by other load on the machine;
2. the k-sample rank test on 2,000 rows with 200, 400 and 800 groups, without a design and on
   the design above (2 rows per PSU): wall-clock and CPU time (target for 800 groups: under 1 s)
   and the growth from 200 to 800 groups against k^3 = 64;
3. memory: 1 million rows with 50 groups, the rows in design order and shuffled: the peak
   resident memory during the call beyond the resident size before it (each in a fresh process,
   large blocks handed back to the system when freed), against the bytes of the six columns read
   (target: under 3x);
4. scaling: each call by 100 levels at 100,000, 1 million and 10 million rows: time per row
   (rank tests: per n log2 n).

Results are printed and written as JSON (bench/out/test_levels.json by default).

    .venv/bin/python bench/bench_test_levels.py [--runs 5] [--quick]
"""

from __future__ import annotations

import json
import math
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import polars as pl

from _common import DESIGN, design_frame, options, peak_extra_bytes, write_report

LEVELS = (10, 100, 1000)
KINDS = ("ttest two-sample", "ttest one-sample", "ranktest wilcoxon", "ranktest KW 4 groups")
RANK_KINDS = ("ranktest wilcoxon", "ranktest KW 4 groups")


def frame(n: int) -> pl.DataFrame:
    f = design_frame(n)
    rng = np.random.default_rng(2)
    cols = [pl.Series("g2", np.array(["a", "b"])[rng.integers(0, 2, n)]),
            pl.Series("g4", np.array(["a", "b", "c", "d"])[rng.integers(0, 4, n)])]
    for levels in LEVELS:
        b = rng.integers(0, levels, n)
        cols += [pl.Series(f"b{levels}", b), pl.Series(f"s{levels}", [f"L{v}" for v in b])]
    return f.with_columns(cols)


def call(internal, f: pl.DataFrame, kind: str, by: str | None = None):
    kw = dict(DESIGN) | ({"by_col": by} if by else {})
    if kind == "ttest two-sample":
        return internal.ttest_rs(f, "y", "w", group_col="g2", **kw)
    if kind == "ttest one-sample":
        return internal.ttest_rs(f, "y", "w", **kw)
    if kind == "ranktest wilcoxon":
        return internal.ranktest_rs(f, "y", "g2", "w", score_method="wilcoxon", **kw)
    return internal.ranktest_rs(f, "y", "g4", "w", score_method="KruskalWallis", **kw)


def variants() -> list[tuple[str, str | None]]:
    return [("whole", None)] + [(f"by {lv}", f"b{lv}") for lv in LEVELS] + [(f"by {lv} String", f"s{lv}")
                                                                            for lv in LEVELS]


def interleaved(internal, f: pl.DataFrame, runs: int, clock) -> dict:
    """clock() medians of every (kind, variant) call, the calls taken in turn round after round."""
    cases = [(kind, name, by) for kind in KINDS for name, by in variants()]
    for kind, _, by in cases:
        call(internal, f, kind, by)  # warm-up
    times: dict = {}
    for _ in range(runs):
        for kind, name, by in cases:
            t0 = clock()
            call(internal, f, kind, by)
            times.setdefault(kind, {}).setdefault(name, []).append(clock() - t0)
    return {kind: {name: statistics.median(v) for name, v in per.items()} for kind, per in times.items()}


def ratios(medians: dict) -> dict:
    return {kind: {name: s / per["whole"] for name, s in per.items() if name != "whole"}
            for kind, per in medians.items()}


def print_ratios(title: str, medians: dict) -> None:
    print(title)
    for kind, per in medians.items():
        whole = per["whole"]
        cells = "  ".join(f"{name} {s / whole:5.2f}x" for name, s in per.items() if name != "whole")
        print(f"  {kind:<22} whole {whole * 1e3:7.1f} ms  {cells}")


def child(args: list[str]) -> None:
    """Runs one measurement in this process and prints it as JSON: `cpu N RUNS` (the by-level
    calls on one CPU) or `memory N K SHUFFLE` (the peak memory of one k-sample call)."""
    what = args[0]
    if what == "cpu":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # before the pool starts
    from qel_rs import _internal

    if what == "cpu":
        f = frame(int(args[1]))
        print(json.dumps(interleaved(_internal, f, int(args[2]), time.process_time)))
        return
    n, k, shuffle = int(args[1]), int(args[2]), args[3] == "1"
    f = design_frame(n)
    rng = np.random.default_rng(3)
    f = f.with_columns(pl.Series("g", np.array([f"g{i:02d}" for i in range(k)])[rng.integers(0, k, n)]))
    if shuffle:
        f = f.sample(fraction=1.0, shuffle=True, seed=1)
    read = sum(f[c].estimated_size() for c in ("y", "w", "g", "strata", "psu", "fpc"))
    extra = peak_extra_bytes(lambda: _internal.ranktest_rs(f, "y", "g", "w", score_method="KruskalWallis", **DESIGN))
    print(json.dumps({"read_bytes": read, "extra_bytes": extra}))


def run_child(args: list[str], env: dict | None = None) -> dict:
    out = subprocess.run([sys.executable, __file__, "--child", *args], capture_output=True, text=True,
                         env=env, cwd=Path(__file__).parent, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def k_sample_frame(n: int, k: int) -> pl.DataFrame:
    rng = np.random.default_rng(0)
    g = np.concatenate([np.arange(k), rng.integers(0, k, n - k)])
    per = n // 1000
    return pl.DataFrame({"y": rng.normal(size=n), "w": rng.uniform(1, 3, n), "g": [f"g{v:04d}" for v in g],
                         "strata": np.repeat(np.arange(50), n // 50),
                         "psu": np.tile(np.repeat(np.arange(20), per), 50), "fpc": np.full(n, 0.9)})


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2:])
        return
    ap = options(__doc__, runs=5, json_name="test_levels.json")
    opts = ap.parse_args()
    scale = 10 if opts.quick else 1
    from qel_rs import _internal

    report: dict = {"runs": opts.runs}
    n = 1_000_000 // scale
    f = frame(n)
    wall = interleaved(_internal, f, opts.runs, time.perf_counter)
    report["by_level_wall"] = {"seconds": wall, "ratio": ratios(wall)}
    print_ratios(f"{n:,} rows, by level against the whole sample: wall-clock medians (targets 2x, 2x, 3x)", wall)
    cpu = run_child(["cpu", str(n), str(opts.runs)])
    report["by_level_cpu"] = {"seconds": cpu, "ratio": ratios(cpu)}
    print_ratios(f"{n:,} rows, by level against the whole sample: CPU time on one CPU", cpu)
    del f

    report["k_sample"] = {}
    for design_name, design in (("no design", {}), ("50 x 20 FPC", DESIGN)):
        rows = {}
        for k in (200, 400, 800):
            kf = k_sample_frame(2000, k)
            walls, cpus = [], []
            for _ in range(max(1, opts.runs // 2) + 1):
                t0, c0 = time.perf_counter(), time.process_time()
                _internal.ranktest_rs(kf, "y", "g", "w", **design)
                walls.append(time.perf_counter() - t0)
                cpus.append(time.process_time() - c0)
            rows[k] = {"seconds": statistics.median(walls[1:]), "cpu_seconds": statistics.median(cpus[1:])}
        growth = rows[800]["seconds"] / rows[200]["seconds"]
        report["k_sample"][design_name] = {"groups": rows, "growth_200_to_800": growth}
        print(f"k-sample, 2,000 rows, {design_name}: " +
              "  ".join(f"{k} groups {r['seconds']:.3f} s (CPU {r['cpu_seconds']:.3f} s)" for k, r in rows.items()) +
              f"  growth 200->800 {growth:.1f}x (k^3: 64x; target for 800 groups: under 1 s)")

    report["memory"] = {}
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    for shuffle in (False, True):
        m = run_child(["memory", str(n), "50", "1" if shuffle else "0"], env)
        label = "shuffled rows" if shuffle else "rows in design order"
        report["memory"][label] = m
        if m["extra_bytes"] is None:
            print(f"memory: {label}: the high-water mark cannot be reset here")
            continue
        print(f"memory, {n:,} rows, 50 groups, {label}: {m['extra_bytes'] / 1e6:.1f} MB beyond the frame, "
              f"{m['read_bytes'] / 1e6:.1f} MB of columns read: {m['extra_bytes'] / m['read_bytes']:.2f}x (target < 3x)")

    report["scaling"] = {}
    for rows in (100_000, 1_000_000, 10_000_000):
        rows //= scale
        sf = frame(rows)
        line = []
        for kind in KINDS:
            runs = max(1, opts.runs // 2)
            call(_internal, sf, kind, "b100")
            ts = []
            for _ in range(runs):
                t0 = time.perf_counter()
                call(_internal, sf, kind, "b100")
                ts.append(time.perf_counter() - t0)
            s = statistics.median(ts)
            per = s / (rows * math.log2(rows)) if kind in RANK_KINDS else s / rows
            unit = "ns per n log2 n" if kind in RANK_KINDS else "ns per row"
            report["scaling"].setdefault(kind, []).append({"rows": rows, "seconds": s, unit: per * 1e9})
            line.append(f"{kind}: {per * 1e9:.2f} {unit}")
        print(f"{rows:>10,} rows, by 100 levels  " + "  ".join(line))
        del sf
    write_report(report, opts.json)


if __name__ == "__main__":
    main()
