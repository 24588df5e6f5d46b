"""Benchmark of the by-group estimators (a benchmark, not a test).

Measures, on 50 strata x 20 PSUs with an FPC and a String by-column of 10 levels in random order:
1. 10 million rows: grouped taylor_mean, taylor_total, taylor_ratio, taylor_prop (a 5-level String
   category) and replicate_mean (--reps replicate weight columns) against the Polars group-by that
   forms the group-by-PSU totals the grouped variances need, `group_by([by, strata, psu])` with the
   sums of w*y and of w (target: at most 1.5x);
2. 10 million rows: taylor_quantile at three probabilities by 10 and by 1,000 groups against the
   whole-sample taylor_quantile on the same frame (targets: at most 1.5x and 2x);
3. the peak extra memory of one grouped taylor_mean with 1,000 groups (resident high-water mark
   during the call minus the resident size before, in a fresh interpreter) against twice the
   bytes of the columns it reads plus the bytes of the K x K covariance; and the same at 1 million
   rows with 300 groups.

The calls of one comparison are timed in turns, so that a change in the machine's load reaches
them alike; times are medians of several runs after one warm-up each. Results are printed and
written as JSON (bench/out/grouped.json by default).

    .venv/bin/python bench/bench_grouped.py [--runs 5] [--reps 4] [--quick]
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import polars as pl

from _common import DESIGN, NO_HIGH_WATER_MARK, design_frame, options, timed_in_turns, write_report
from qel_rs import _internal

PROBS = [0.25, 0.5, 0.75]


def grouped_frame(n: int, reps: int, seed: int = 2) -> pl.DataFrame:
    """The design frame with x, a 5-level category, by-columns of 10 and 1,000 levels (random
    order) and `reps` replicate weight columns."""
    frame = design_frame(n)
    rng = np.random.default_rng(seed)
    g10 = np.array([f"group{i}" for i in range(10)])
    g1000 = np.array([f"g{i:04d}" for i in range(1000)])
    cats = np.array(["alpha", "beta", "gamma", "delta", "eps"])
    w = frame["w"].to_numpy()
    return frame.with_columns(
        pl.Series("x", rng.uniform(1.0, 5.0, n)),
        pl.Series("cat", cats[rng.integers(0, 5, n)]),
        pl.Series("g", g10[rng.integers(0, 10, n)]),
        pl.Series("g1000", g1000[rng.integers(0, 1000, n)]),
        *[pl.Series(f"r{r}", w * rng.uniform(0.0, 2.0, n)) for r in range(reps)],
    )


MEMORY_SCRIPT = r"""
import json, sys
sys.path.insert(0, BENCH_DIR)
import numpy as np, polars as pl
from _common import DESIGN, design_frame, peak_extra_bytes
from qel_rs import _internal
rows, groups = ROWS, GROUPS
frame = design_frame(rows).with_columns(
    pl.Series("by", np.array([f"g{i:04d}" for i in range(groups)])[np.random.default_rng(4).integers(0, groups, rows)]))
extra = peak_extra_bytes(lambda: _internal.taylor_mean(frame, "y", "w", by_col="by", **DESIGN))
read = sum(frame[c].estimated_size() for c in ("y", "w", "strata", "psu", "fpc", "by"))
print(json.dumps({"extra": extra, "read": read}))
"""


def memory_in_subprocess(rows: int, groups: int) -> dict:
    """Peak extra resident memory of one grouped taylor_mean, in a fresh interpreter whose large
    allocations are all mapped afresh and returned on release (a fixed mmap threshold), so that
    memory the allocator kept from building the frame cannot hide the call's own."""
    script = MEMORY_SCRIPT.replace("BENCH_DIR", repr(str(Path(__file__).parent))).replace(
        "ROWS", str(rows)).replace("GROUPS", str(groups))
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(1 << 17))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    if got["extra"] is None:
        return {"rows": rows, "groups": groups, "error": NO_HIGH_WATER_MARK}
    covariance = 8 * groups * groups
    budget = 2 * got["read"] + covariance
    return {"rows": rows, "groups": groups, "column_bytes_read": got["read"], "covariance_bytes": covariance,
            "peak_extra_bytes": got["extra"], "budget_bytes": budget, "extra_over_budget": got["extra"] / budget}


def main() -> None:
    ap = options(__doc__, runs=5, json_name="grouped.json")
    ap.add_argument("--reps", type=int, default=4, help="replicate weight columns of replicate_mean")
    opts = ap.parse_args()
    scale = 10 if opts.quick else 1
    report: dict = {"runs": opts.runs, "cores": os.cpu_count(), "replicate_columns": opts.reps}

    n = 10_000_000 // scale
    big = grouped_frame(n, opts.reps)
    reps = [f"r{r}" for r in range(opts.reps)]
    coefs = [1.0 / max(opts.reps, 1)] * opts.reps
    polars = "Polars group_by"
    linear = {
        polars: lambda: big.group_by(["g", "strata", "psu"]).agg((pl.col("w") * pl.col("y")).sum().alias("wy"),
                                                                pl.col("w").sum()),
        "taylor_mean": lambda: _internal.taylor_mean(big, "y", "w", by_col="g", **DESIGN),
        "taylor_total": lambda: _internal.taylor_total(big, "y", "w", by_col="g", **DESIGN),
        "taylor_ratio": lambda: _internal.taylor_ratio(big, "y", "x", "w", by_col="g", **DESIGN),
        "taylor_prop": lambda: _internal.taylor_prop(big, "cat", "w", by_col="g", **DESIGN),
        "replicate_mean": lambda: _internal.replicate_mean(big, "y", "w", reps, coefs, by_col="g"),
    }
    t = timed_in_turns(linear, opts.runs)
    report["vs_polars"] = {"rows": n, "groups": 10, "target_ratio": 1.5, "polars_s": t[polars],
                           "calls": {k: {"seconds": v, "ratio": v / t[polars]} for k, v in t.items() if k != polars}}
    print(f"{n:>10,} rows, 10 groups   {polars} {t[polars] * 1e3:8.1f} ms")
    for k, v in t.items():
        if k != polars:
            print(f"{'':>22}{k:<16} {v * 1e3:8.1f} ms   ratio {v / t[polars]:.2f} (target <= 1.5)")

    quantiles = {
        "whole sample": lambda: _internal.taylor_quantile(big, "y", "w", PROBS, **DESIGN),
        "10 groups": lambda: _internal.taylor_quantile(big, "y", "w", PROBS, by_col="g", **DESIGN),
        "1,000 groups": lambda: _internal.taylor_quantile(big, "y", "w", PROBS, by_col="g1000", **DESIGN),
    }
    t = timed_in_turns(quantiles, opts.runs)
    whole = t["whole sample"]
    report["quantile"] = {"rows": n, "probs": PROBS, "whole_sample_s": whole,
                          "by_10_groups": {"seconds": t["10 groups"], "ratio": t["10 groups"] / whole, "target": 1.5},
                          "by_1000_groups": {"seconds": t["1,000 groups"], "ratio": t["1,000 groups"] / whole,
                                             "target": 2.0}}
    print(f"{n:>10,} rows  taylor_quantile x{len(PROBS)}: whole sample {whole * 1e3:8.1f} ms")
    for k, target in (("10 groups", 1.5), ("1,000 groups", 2.0)):
        print(f"{'':>22}by {k:<13} {t[k] * 1e3:8.1f} ms   ratio {t[k] / whole:.2f} (target <= {target})")

    del big
    report["memory"] = []
    for rows, groups in ((n, 1000), (1_000_000 // scale, 300)):
        m = memory_in_subprocess(rows, groups)
        report["memory"].append(m)
        if "error" in m:
            print(m["error"])
            continue
        print(f"{rows:>10,} rows, {groups:,} groups  taylor_mean peak extra memory {m['peak_extra_bytes'] / 2**20:8.1f} MiB"
              f"   columns read {m['column_bytes_read'] / 2**20:7.1f} MiB, covariance "
              f"{m['covariance_bytes'] / 2**20:5.1f} MiB: {m['extra_over_budget']:.2f} of 2 x columns + covariance")

    write_report(report, opts.json)


if __name__ == "__main__":
    main()
