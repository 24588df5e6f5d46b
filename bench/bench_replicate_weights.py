"""Benchmark of the replicate-weight builders (a benchmark, not a test).

Measures:
1. create_jk_wgts on 100,000 rows with 1,000 PSUs (100 strata of 10), the 100,000 x 1,000 result,
   against NumPy filling the same matrix (np.outer(w, np.ones(R))) and against R's
   as.svrepdesign(type = "JKn") on the same design (timed inside R, one run);
2. create_bootstrap_wgts with 80 replicates on 1,000,000 rows (50 strata of 20 PSUs) against the
   same NumPy fill and R's as.svrepdesign(type = "bootstrap", replicates = 80);
3. whether both matrices are the same when the process is pinned to one CPU.

Times are medians of several runs after one warm-up. Results are printed and written as JSON
(bench/out/replicate_weights.json by default).

    .venv/bin/python bench/bench_replicate_weights.py [--runs 5] [--no-r] [--quick]
"""

from __future__ import annotations

import hashlib
import subprocess
import sys
from pathlib import Path

import numpy as np
import polars as pl

from _common import design_columns, median_time, options, run_r_on_csv, versus_r, write_report
from qel_rs import _internal

BOOT_REPS = 80


def jk_design(n: int):
    """w, stratum, psu: 100 strata of 10 PSUs, rows spread evenly."""
    rng = np.random.default_rng(2)
    psu = (np.arange(n, dtype=np.int64) * 1000) // n
    return rng.uniform(1.0, 100.0, size=n), psu // 10, psu % 10


def boot_design(n: int):
    rng, cols, _ = design_columns(n)
    return rng.uniform(1.0, 100.0, size=n), cols["strata"].astype(np.int64), cols["psu"]


def jk(w, s, p):
    return _internal.create_jk_wgts(w, p, stratum=s)


def boot(w, s, p):
    return _internal.create_bootstrap_wgts(w, p, BOOT_REPS, stratum=s, seed=11)


def digest(n_jk: int, n_boot: int) -> str:
    h = hashlib.sha256()
    h.update(jk(*jk_design(n_jk))[0].tobytes())
    h.update(boot(*boot_design(n_boot))[0].tobytes())
    return h.hexdigest()


R_SCRIPT = """
suppressPackageStartupMessages(library(survey))
d <- read.csv("data.csv")
des <- svydesign(ids = ~psu, strata = ~strata, weights = ~w, nest = TRUE, data = d)
set.seed(1)
t <- system.time(rep <- as.svrepdesign(des, type = "{type}"{extra}))[["elapsed"]]
cat(t, ncol(weights(rep, "analysis")), "\\n")
"""


def r_time(w, s, p, r_type: str, extra: str = "") -> float | None:
    frame = pl.DataFrame({"w": w, "strata": s, "psu": p})
    out = run_r_on_csv(R_SCRIPT.format(type=r_type, extra=extra), frame)
    return None if out is None else float(out.split()[0])


def compare(label: str, call, design, reps: int, runs: int, no_r: bool, r_args: tuple) -> dict:
    w, s, p = design
    ours = median_time(lambda: call(w, s, p), runs)
    fill = median_time(lambda: np.outer(w, np.ones(reps)), runs)
    result = {"rows": len(w), "replicates": reps, "ours_s": ours, "numpy_fill_s": fill, "ratio": ours / fill}
    print(f"{label}: {ours * 1e3:8.1f} ms   np.outer fill {fill * 1e3:8.1f} ms   ratio {ours / fill:.2f} "
          f"(target: at most 2)")
    if not no_r:
        r_s = r_time(w, s, p, *r_args)
        if r_s is not None:
            result.update(r_s=r_s, r_over_ours=r_s / ours)
            print(versus_r(label, "ours", ours, f"as.svrepdesign({r_args[0]})", r_s))
    return result


def main() -> None:
    ap = options(__doc__, runs=5, json_name="replicate_weights.json", quick_help="rows divided by 10")
    args = ap.parse_args()
    scale = 10 if args.quick else 1
    n_jk, n_boot = 100_000 // scale, 1_000_000 // scale
    report = {
        "jackknife": compare(f"create_jk_wgts {n_jk:,} rows, 1,000 PSUs", jk, jk_design(n_jk), 1000, args.runs,
                             args.no_r, ("JKn",)),
        "bootstrap": compare(f"create_bootstrap_wgts {n_boot:,} rows, {BOOT_REPS} replicates", boot,
                             boot_design(n_boot), BOOT_REPS, args.runs, args.no_r,
                             ("bootstrap", f", replicates = {BOOT_REPS}")),
    }
    here = Path(__file__).parent
    code = (f"import sys; sys.path.insert(0, {str(here)!r}); import bench_replicate_weights as b; "
            f"print(b.digest({n_jk}, {n_boot}))")
    one = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", code], capture_output=True, text=True, check=True)
    report["same_on_one_cpu"] = one.stdout.strip() == digest(n_jk, n_boot)
    print(f"same matrices on one CPU and on all: {report['same_on_one_cpu']}")
    write_report(report, args.json)


if __name__ == "__main__":
    main()
