"""Benchmark of tabulate_rs on tables of many levels (a benchmark, not a test).

Measures, on the generated 50 strata x 20 PSUs design with an FPC and String row and column
variables:
1. 1 million rows: one-way tables of 256, 257 and 1,000 levels and two-way tables of 16 x 16,
   16 x 17 and 20 x 20: the peak extra memory of one call (as bench/_common.py measures it)
   against the bytes of the columns it reads plus the test's own matrices (target: under 4x),
   and the time;
2. a 2 x 2,999 table of 3,000 rows: the time until the test is refused as too large (target:
   at once);
3. the 20 x 20 table in a domain of about half the rows against the whole table, on the same
   frame (target: at most 1.5x);
4. 100,000, 1 million and 10 million rows: time per row of the one-way 1,000-level table and of
   the 20 x 20 table, and the time added per row from one size to the next (target: flat; the
   per-level and per-cell work over the PSU totals and the test do not grow with the rows);
5. the test alone, on frames of about 2 rows per cell: 2 x C and square tables up to the
   largest test the function takes, (R-1)(C-1) = 1,200 degrees of freedom (the times that set
   that limit).

Times are medians of --runs runs after one warm-up, memory the median of --runs measurements.
With --other FOLDER, section 1 is measured again in a child process for the module in FOLDER
(FOLDER/qel_rs/_internal.abi3.so, for instance the module of an earlier build), without the
1,000-level table (an earlier build may hold a score vector of every level: 8 GB). Results are
printed and written as JSON (bench/out/tabulate_levels.json by default).

    .venv/bin/python bench/bench_tabulate_levels.py [--runs 3] [--quick] [--other FOLDER]
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import polars as pl

from _common import DESIGN, NO_HIGH_WATER_MARK, design_frame, median_time, options, peak_extra_bytes, write_report

ONE_WAY = (256, 257, 1000)
TWO_WAY = ((16, 16), (16, 17), (20, 20))


def load_module(folder: str | None):
    if folder is None:
        from qel_rs import _internal
        return _internal
    spec = importlib.util.spec_from_file_location("qel_rs._internal", Path(folder) / "qel_rs" / "_internal.abi3.so")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def level_names(k: int, prefix: str) -> np.ndarray:
    return np.array([f"{prefix}{i}" for i in range(k)])


def frame(n: int, one_way=ONE_WAY, two_way=TWO_WAY, seed: int = 2) -> pl.DataFrame:
    """The design frame with String columns l<K> of K levels (one-way) and r<R>_<C>, c<R>_<C>
    (two-way, the column variable dependent on the row variable), every level present, and a
    domain dom of about half the rows."""
    f = design_frame(n)
    rng = np.random.default_rng(seed)
    cols = []
    for k in one_way:
        cols.append(pl.Series(f"l{k}", level_names(k, "v")[rng.permutation(np.arange(n) % k)]))
    for r, c in two_way:
        ri = rng.integers(0, r, n)
        ci = (ri + rng.integers(0, max(2, c // 2), n)) % c
        cols.append(pl.Series(f"r{r}_{c}", level_names(r, "r")[ri]))
        cols.append(pl.Series(f"c{r}_{c}", level_names(c, "c")[ci]))
    cols.append(pl.Series("dom", rng.random(n) < 0.5))
    return f.with_columns(cols)


def table_calls() -> dict:
    """name -> (row variable, column variable or None, R, C)."""
    out = {f"one-way {k}": (f"l{k}", None, k, 1) for k in ONE_WAY}
    out.update({f"two-way {r} x {c}": (f"r{r}_{c}", f"c{r}_{c}", r, c) for r, c in TWO_WAY})
    return out


def test_matrix_bytes(r: int, c: int) -> int:
    """The dense matrices of the Rao-Scott test of an R x C table: V (m x m), the contrasts and
    the scaled contrasts (m x k each), the k x m product and five k x k matrices (M1, M2, the
    eigenvectors, the pseudo-inverse, Delta)."""
    if r < 2 or c < 2:
        return 0
    m, k = r * c, (r - 1) * (c - 1)
    return 8 * (m * m + 3 * m * k + 5 * k * k)


def call(module, f: pl.DataFrame, row: str, col: str | None, **kw):
    return module.tabulate_rs(f, row, "w", colvar_col=col, **DESIGN, **kw)


def memory_table(module, runs: int, n: int, skip: tuple = ()) -> dict:
    f = frame(n)
    out = {}
    for name, (row, col, r, c) in table_calls().items():
        if name in skip:
            continue
        names = [row, "w", "strata", "psu", "fpc"] + ([col] if col else [])
        read = sum(f[x].estimated_size() for x in names)
        extras = [peak_extra_bytes(lambda: call(module, f, row, col)) for _ in range(runs)]
        if any(e is None for e in extras):
            return {"error": NO_HIGH_WATER_MARK}
        extra = statistics.median(extras)
        seconds = median_time(lambda: call(module, f, row, col), runs)
        budget = read + test_matrix_bytes(r, c)
        out[name] = {"rows": n, "column_bytes_read": read, "test_matrix_bytes": test_matrix_bytes(r, c),
                     "peak_extra_bytes": extra, "ratio": extra / budget, "seconds": seconds}
    return out


def print_memory(rows: dict, who: str) -> None:
    if "error" in rows:
        print(rows["error"])
        return
    for name, m in rows.items():
        print(f"{who:<6} {m['rows']:>10,} rows  {name:<16} peak extra {m['peak_extra_bytes'] / 2**20:8.1f} MiB   "
              f"columns read {m['column_bytes_read'] / 2**20:6.1f} MiB + test {m['test_matrix_bytes'] / 2**20:5.1f} MiB"
              f"   ratio {m['ratio']:.2f} (target < 4)   {m['seconds'] * 1e3:8.1f} ms")


def too_large(module) -> dict:
    rng = np.random.default_rng(5)
    n, c = 3000, 2999
    ci = np.concatenate([np.arange(c), rng.integers(0, c, n - c)])
    f = pl.DataFrame({"r": np.where(np.arange(n) % 2 == 0, "a", "b"), "c": level_names(c, "c")[ci],
                      "w": rng.uniform(1.0, 3.0, n), "strata": np.arange(n) % 10, "psu": np.arange(n) % 97})
    times = []
    message = ""
    for _ in range(3):
        t0 = time.perf_counter()
        try:
            module.tabulate_rs(f, "r", "w", colvar_col="c", strata_col="strata", psu_col="psu")
            message = "(no error)"
        except RuntimeError as e:
            message = str(e)
        times.append(time.perf_counter() - t0)
    return {"seconds": statistics.median(times), "message": message}


def domain_ratio(module, runs: int, n: int) -> dict:
    f = frame(n, one_way=(), two_way=((20, 20),))
    whole = median_time(lambda: call(module, f, "r20_20", "c20_20"), runs)
    domain = median_time(lambda: call(module, f, "r20_20", "c20_20", domain_col="dom"), runs)
    return {"rows": n, "whole_seconds": whole, "domain_seconds": domain, "ratio": domain / whole}


def scaling(module, runs: int, sizes: list[int]) -> dict:
    out: dict = {}
    for n in sizes:
        f = frame(n, one_way=(1000,), two_way=((20, 20),))
        for name, (row, col) in (("one-way 1000", ("l1000", None)), ("two-way 20 x 20", ("r20_20", "c20_20"))):
            s = median_time(lambda: call(module, f, row, col), runs)
            out.setdefault(name, []).append({"rows": n, "ns_per_row": s / n * 1e9})
        del f
    return out


def test_alone(module, runs: int, quick: bool) -> list[dict]:
    shapes = [(2, 401), (2, 801), (2, 1201), (21, 21), (29, 29), (35, 35)]
    if quick:
        shapes = shapes[:2] + shapes[3:5]
    out = []
    for r, c in shapes:
        rng = np.random.default_rng(r * c)
        m = r * c
        idx = np.concatenate([np.arange(m), rng.integers(0, m, m)])
        f = pl.DataFrame({"r": level_names(r, "r")[idx // c], "c": level_names(c, "c")[idx % c],
                          "w": rng.uniform(1.0, 3.0, idx.size), "strata": np.arange(idx.size) % 4,
                          "psu": np.arange(idx.size) % 20})
        s = median_time(lambda: module.tabulate_rs(f, "r", "w", colvar_col="c", strata_col="strata", psu_col="psu"),
                        runs)
        out.append({"rows": r, "cols": c, "df": (r - 1) * (c - 1), "cells": m, "seconds": s})
        print(f"  test alone {r:>3} x {c:<5} ({(r - 1) * (c - 1):>5} df, {m:>5} cells)  {s:7.2f} s", flush=True)
    return out


def main() -> None:
    ap = options(__doc__, runs=3, json_name="tabulate_levels.json", quick_help="sizes divided by 10")
    ap.add_argument("--other", default=None, help="folder of another build's qel_rs package")
    ap.add_argument("--memory-only", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--module", default=None, help=argparse.SUPPRESS)
    opts = ap.parse_args()
    scale = 10 if opts.quick else 1
    n = 1_000_000 // scale
    module = load_module(opts.module)
    if opts.memory_only:
        # An earlier build may hold a score vector of n values per level: 8 GB for 1,000 levels.
        print(json.dumps(memory_table(module, opts.runs, n, skip=("one-way 1000",))))
        return

    report: dict = {"runs": opts.runs}
    report["memory"] = memory_table(module, opts.runs, n)
    print_memory(report["memory"], "this")
    if opts.other:
        child = subprocess.run([sys.executable, __file__, "--memory-only", "--module", opts.other, "--runs",
                                str(opts.runs)] + (["--quick"] if opts.quick else []),
                               capture_output=True, text=True)
        if child.returncode == 0:
            report["memory_other"] = json.loads(child.stdout.splitlines()[-1])
            print_memory(report["memory_other"], "other")
        else:
            report["memory_other"] = {"error": child.stderr[-2000:]}
            print("other build:", child.stderr[-500:])

    report["too_large"] = too_large(module)
    print(f"     3,000 rows  2 x 2999 table  {report['too_large']['seconds'] * 1e3:8.1f} ms   "
          f"{report['too_large']['message']}")

    report["domain"] = domain_ratio(module, opts.runs, n)
    d = report["domain"]
    print(f"{n:>10,} rows  20 x 20 in a domain {d['domain_seconds'] * 1e3:8.1f} ms   whole table "
          f"{d['whole_seconds'] * 1e3:8.1f} ms   ratio {d['ratio']:.2f} (target <= 1.5)")

    report["scaling"] = scaling(module, max(1, opts.runs), [s // scale for s in (100_000, 1_000_000, 10_000_000)])
    for name, rows in report["scaling"].items():
        # The time added per row between the sizes: the part that grows with the rows.
        for a, b in zip(rows, rows[1:]):
            b["added_ns_per_row"] = (b["ns_per_row"] * b["rows"] - a["ns_per_row"] * a["rows"]) / (b["rows"] - a["rows"])
        print(f"  {name:<16} " + "  ".join(f"{r['rows']:>10,} rows {r['ns_per_row']:7.1f} ns/row" for r in rows)
              + "   added per row: " + ", ".join(f"{r['added_ns_per_row']:.1f}" for r in rows[1:]) + " ns")

    report["test_alone"] = test_alone(module, opts.runs, opts.quick)
    write_report(report, opts.json)


if __name__ == "__main__":
    main()
