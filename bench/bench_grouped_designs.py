"""Benchmark of grouped taylor_mean on calibrated and two-stage designs (a benchmark, not a test).

On 1 million rows of 50 strata x 20 PSUs with an FPC (3 SSUs per PSU for the two-stage design, a
post-stratification of 5 cells or a calibration on two auxiliaries for the calibrated ones), the
grouped taylor_mean by 10, 100 and 1,000 String levels in random order against the ungrouped call
on the same design (target: at most 2x), the calls timed in turns; and the peak extra memory of
each grouped call in a fresh interpreter against twice the bytes of the columns it reads plus the
bytes of the K x K covariance (target: under 1).

    .venv/bin/python bench/bench_grouped_designs.py [--runs 5] [--quick]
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

LEVELS = (10, 100, 1000)
DESIGNS = {
    "two_stage": dict(DESIGN, ssu_col="ssu"),
    "poststratified": dict(DESIGN, calib_kind="poststratification", calib_cells=["cell"], calib_prev_wgt="w0"),
    "calibrated": dict(DESIGN, calib_kind="calibration", calib_aux=["a1", "a2"], calib_prev_wgt="w0"),
}
READ = {"two_stage": ["ssu"], "poststratified": ["cell", "w0"], "calibrated": ["a1", "a2", "w0"]}


def frame_of(n: int) -> pl.DataFrame:
    frame = design_frame(n)
    rng = np.random.default_rng(3)
    cols = {"ssu": rng.integers(0, 3, n), "cell": np.array(list("abcde"))[rng.integers(0, 5, n)],
            "w0": frame["w"].to_numpy() * rng.uniform(0.8, 1.2, n), "a1": rng.uniform(0.0, 1.0, n),
            "a2": rng.normal(0.0, 1.0, n)}
    for k in LEVELS:
        cols[f"by{k}"] = np.array([f"g{i:04d}" for i in range(k)])[np.random.default_rng(4).integers(0, k, n)]
    return frame.with_columns(*[pl.Series(c, v) for c, v in cols.items()])


MEMORY_SCRIPT = r"""
import json, sys
sys.path.insert(0, BENCH_DIR)
from _common import peak_extra_bytes
from bench_grouped_designs import DESIGNS, READ, frame_of
from qel_rs import _internal
frame = frame_of(ROWS)
kw = DESIGNS[NAME]
extra = peak_extra_bytes(lambda: _internal.taylor_mean(frame, "y", "w", by_col="by" + str(LEVEL), **kw))
read = sum(frame[c].estimated_size() for c in ["y", "w", "strata", "psu", "fpc", "by" + str(LEVEL)] + READ[NAME])
print(json.dumps({"extra": extra, "read": read}))
"""


def memory_in_subprocess(rows: int, name: str, level: int) -> dict:
    script = (MEMORY_SCRIPT.replace("BENCH_DIR", repr(str(Path(__file__).parent))).replace("ROWS", str(rows))
              .replace("NAME", repr(name)).replace("LEVEL", str(level)))
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(1 << 17))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    if got["extra"] is None:
        return {"error": NO_HIGH_WATER_MARK}
    budget = 2 * got["read"] + 8 * level * level
    return {"peak_extra_bytes": got["extra"], "budget_bytes": budget, "extra_over_budget": got["extra"] / budget}


def main() -> None:
    ap = options(__doc__, runs=5, json_name="grouped_designs.json")
    ap.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    opts = ap.parse_args()
    n = 1_000_000 // (10 if opts.quick else 1)
    frame = frame_of(n)
    report: dict = {"rows": n, "runs": opts.runs, "cores": os.cpu_count(), "designs": {}}
    for name, kw in DESIGNS.items():
        calls = {"ungrouped": lambda kw=kw: _internal.taylor_mean(frame, "y", "w", **kw)}
        for k in LEVELS:
            calls[f"by {k}"] = lambda kw=kw, k=k: _internal.taylor_mean(frame, "y", "w", by_col=f"by{k}", **kw)
        t = timed_in_turns(calls, opts.runs)
        entry = {"ungrouped_s": t["ungrouped"], "by": {}}
        print(f"{name:<15} ungrouped {t['ungrouped'] * 1e3:8.1f} ms")
        for k in LEVELS:
            got = {"seconds": t[f"by {k}"], "ratio": t[f"by {k}"] / t["ungrouped"]}
            if not opts.no_memory:
                got |= memory_in_subprocess(n, name, k)
            entry["by"][k] = got
            mem = "" if "extra_over_budget" not in got else (
                f"   peak extra {got['peak_extra_bytes'] / 2**20:7.1f} MiB = {got['extra_over_budget']:.2f} of budget")
            print(f"{'':<15} by {k:<6} {got['seconds'] * 1e3:8.1f} ms   ratio {got['ratio']:5.2f}{mem}")
        report["designs"][name] = entry
    write_report(report, opts.json)


if __name__ == "__main__":
    main()
